// What the plugin framework needs to know of the q3 instrument before it builds the VST3 and CLAP
// front ends: names, identifiers, ports and the features it uses.
#pragma once

#define DISTRHO_PLUGIN_BRAND "q3"
#define DISTRHO_PLUGIN_NAME "q3"
#define DISTRHO_PLUGIN_URI "urn:q3:instrument"
#define DISTRHO_PLUGIN_CLAP_ID "org.q3.instrument"
#define DISTRHO_PLUGIN_BRAND_ID q3q3
#define DISTRHO_PLUGIN_UNIQUE_ID q3in

#define DISTRHO_PLUGIN_HAS_UI 0
#define DISTRHO_PLUGIN_IS_RT_SAFE 1
#define DISTRHO_PLUGIN_IS_SYNTH 1
#define DISTRHO_PLUGIN_NUM_INPUTS 0
#define DISTRHO_PLUGIN_NUM_OUTPUTS 2
#define DISTRHO_PLUGIN_WANT_MIDI_INPUT 1
#define DISTRHO_PLUGIN_WANT_STATE 1
#define DISTRHO_PLUGIN_WANT_FULL_STATE 1

#define DISTRHO_PLUGIN_CLAP_FEATURES "instrument", "synthesizer", "stereo"
#define DISTRHO_PLUGIN_VST3_CATEGORIES "Instrument|Synth|Stereo"
