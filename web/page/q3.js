// The page: shows the banner, checks dropped song images with the module's validator and plays
// the embedded song or the dropped one through an audio worklet that pulls the module.
import { instantiateQ3 } from './q3-module.js';

const $ = (id) => document.getElementById(id);
const kMidiMagic = [0x4d, 0x54, 0x68, 0x64];  // "MThd"
const kEnvelopeBlock = 1024;

let moduleBytes = null;  // the module file, sent to the worklet
let compiler = null;     // the MIDI compiler's module, loaded when first needed
let q3 = null;           // the page's own instance: banner, validator, test renders
let context = null, playerNode = null, analyser = null;
let audioReady = null;    // the audio graph's set-up, started by the first play
let song = { name: 'embedded song', image: null };  // image: null for the embedded song
let playing = false;
let status = null;       // the worklet's last status
let pendingRecording = null;

function cString(pointer) {
  const bytes = new Uint8Array(q3.memory.buffer, pointer);
  return new TextDecoder().decode(bytes.subarray(0, bytes.indexOf(0)));
}

function time(seconds) {
  const s = Math.floor(seconds);
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;
}

// Checks the song at `rate` with the validator; returns its length in frames, or throws the
// validator's message.
function checkSong(candidate, rate) {
  if (candidate.image) {
    if (candidate.image.byteLength > q3.q3_image_capacity())
      throw new Error(`the image of ${candidate.image.byteLength} bytes is larger than the page takes`);
    new Uint8Array(q3.memory.buffer, q3.q3_image_buffer(), candidate.image.byteLength).set(new Uint8Array(candidate.image));
  }
  const size = candidate.image ? candidate.image.byteLength : 0;
  if (!q3.q3_check(candidate.image ? 0 : 1, size, rate)) throw new Error(cString(q3.q3_message()));
  return q3.q3_last_event_frame();
}

function showMessage(text) { $('message').textContent = text; }

function showLength(rate) {
  const length = checkSong(song, rate) / rate;
  $('position').textContent = `${time(status ? status.played / rate : 0)} / ${time(length)}`;
  song.length = length;
}

async function startAudio() {
  // ?rate=HZ asks for a context at that rate (the module runs at whatever rate the context has).
  const rate = Number(new URLSearchParams(location.search).get('rate'));
  context = new AudioContext(rate ? { latencyHint: 'playback', sampleRate: rate } : { latencyHint: 'playback' });
  await context.audioWorklet.addModule('q3-worklet.js');
  playerNode = new AudioWorkletNode(context, 'q3-player', { numberOfInputs: 0, numberOfOutputs: 1, outputChannelCount: [2] });
  analyser = new AnalyserNode(context, { fftSize: 2048 });
  const ready = new Promise((resolve) => {
    playerNode.port.onmessage = (event) => {
      if (event.data.type === 'ready') resolve();
      else receive(event.data);
    };
  });
  playerNode.port.postMessage({ type: 'init', module: moduleBytes });
  await ready;
  playerNode.connect(analyser).connect(context.destination);
}

function receive(message) {
  if (message.type === 'status') {
    status = message;
    const rate = context.sampleRate;
    $('position').textContent = `${time(message.played / rate)} / ${time(song.length)}`;
    $('peak-left').style.width = `${Math.min(1, message.peakLeft) * 100}%`;
    $('peak-right').style.width = `${Math.min(1, message.peakRight) * 100}%`;
  } else if (message.type === 'refused') {
    showMessage(`${song.name}: the player refused the image`);
    setPlaying(false);
  }
}

function setPlaying(on) {
  playing = on;
  $('play').textContent = on ? 'Stop' : 'Play';
}

async function play() {
  if (!audioReady) audioReady = startAudio();
  await audioReady;
  await context.resume();
  try {
    showLength(context.sampleRate);
  } catch (error) {
    showMessage(`${song.name}: ${error.message}`);
    return;
  }
  showMessage('');
  status = null;
  if (pendingRecording) attachRecorder(pendingRecording);
  playerNode.port.postMessage({ type: 'play', image: song.image ? song.image.slice(0) : null });
  setPlaying(true);
}

function stop() {
  if (playerNode) playerNode.port.postMessage({ type: 'stop' });
  setPlaying(false);
}

// Compiles a MIDI file with the built-in General MIDI bank; returns the image and the compiler's
// warnings, or throws its message (which names the file).
async function compileMidi(name, bytes, rate) {
  if (!compiler) compiler = await instantiateQ3(await (await fetch('q3compile.wasm')).arrayBuffer());
  if (bytes.byteLength > compiler.q3c_midi_capacity()) throw new Error(`${name}: the file is larger than the page takes`);
  new Uint8Array(compiler.memory.buffer, compiler.q3c_midi_buffer(), bytes.byteLength).set(new Uint8Array(bytes));
  const encoded = new TextEncoder().encode(name).subarray(0, 255);
  const nameBuffer = new Uint8Array(compiler.memory.buffer, compiler.q3c_name_buffer(), 256);
  nameBuffer.fill(0);
  nameBuffer.set(encoded);
  const ok = compiler.q3c_compile(bytes.byteLength, rate);
  // The compiler's memory may have grown: views are made afresh.
  const memory = new Uint8Array(compiler.memory.buffer);
  const at = compiler.q3c_message();
  const message = new TextDecoder().decode(memory.subarray(at, memory.indexOf(0, at)));
  if (!ok) throw new Error(message);
  const image = memory.slice(compiler.q3c_image(), compiler.q3c_image() + compiler.q3c_image_size()).buffer;
  return { image, warnings: message.trim() };
}

// A dropped or picked file: a song image is checked, a MIDI file compiled and checked; if valid,
// it plays in place of the current song. Anything else gets the validator's (or the compiler's)
// message and nothing plays.
async function openFile(file) {
  const bytes = await file.arrayBuffer();
  const head = new Uint8Array(bytes, 0, Math.min(4, bytes.byteLength));
  const rate = context ? context.sampleRate : 44100;
  const candidate = { name: file.name, image: bytes };
  let notes = '';
  try {
    if (kMidiMagic.every((b, i) => head[i] === b)) {
      try {
        const compiled = await compileMidi(file.name, bytes, rate);
        candidate.image = compiled.image;
        notes = compiled.warnings;
      } catch (error) {
        error.named = true;
        throw error;
      }
    }
    checkSong(candidate, rate);
  } catch (error) {
    stop();
    $('notes').textContent = '';
    showMessage(error.named ? error.message : `${file.name}: ${error.message}`);
    return;
  }
  stop();
  song = candidate;
  $('song').textContent = file.name;
  showMessage('');
  $('notes').textContent = notes;
  showLength(rate);
  await play();
}

// The current song's image (the embedded song: null) in base64.
function songImage() {
  return song.image ? base64(song.image) : null;
}

function base64(buffer) {
  const bytes = new Uint8Array(buffer);
  let binary = '';
  for (let i = 0; i < bytes.length; i += 0x8000) binary += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
  return btoa(binary);
}

// Test and measurement hooks. The next play passes through a recorder for `seconds`; resolves
// with the level envelope, the frame the recorder started at and the worklet's status.
function recordNextPlay(seconds) {
  return new Promise((resolve) => { pendingRecording = { seconds, resolve }; });
}

function attachRecorder(request) {
  pendingRecording = null;
  const blocks = Math.ceil(request.seconds * context.sampleRate / kEnvelopeBlock);
  const recorder = new AudioWorkletNode(context, 'q3-recorder', {
    numberOfInputs: 1, numberOfOutputs: 1, outputChannelCount: [2],
    processorOptions: { blocks, blockSize: kEnvelopeBlock },
  });
  const started = performance.now();
  recorder.port.onmessage = (event) => {
    playerNode.disconnect();
    recorder.disconnect();
    playerNode.connect(analyser);
    request.resolve({
      rate: context.sampleRate, blockSize: kEnvelopeBlock, startFrame: event.data.startFrame,
      envelope: Array.from(event.data.envelope), wallMs: performance.now() - started, status,
    });
  };
  playerNode.disconnect();
  playerNode.connect(recorder).connect(analyser);
}

// The level (RMS) of the last 2048 frames the page sent to the output.
function level() {
  if (!analyser) return 0;
  const data = new Float32Array(analyser.fftSize);
  analyser.getFloatTimeDomainData(data);
  let sum = 0;
  for (const x of data) sum += x * x;
  return Math.sqrt(sum / data.length);
}

// Renders the embedded song's first `seconds` at `rate` with the LFO seed a render uses, pulled in
// render quanta as the worklet pulls; returns the interleaved samples' bytes in base64 and the
// time it took.
function renderEmbedded(seconds, rate, seed = 0) {
  const total = Math.round(seconds * rate);
  const out = new Float32Array(2 * total);
  const began = performance.now();
  if (!q3.q3_check(1, 0, rate) || !q3.q3_start(1, 0, rate, 0, 1, seed)) throw new Error(cString(q3.q3_message()));
  for (let done = 0; done < total; done += 128) {
    const n = Math.min(128, total - done);
    out.set(new Float32Array(q3.memory.buffer, q3.q3_render(n), 2 * n), 2 * done);
  }
  q3.q3_stop();
  const ms = performance.now() - began;
  return { ms, base64: base64(out.buffer) };
}

async function main() {
  moduleBytes = await (await fetch('q3.wasm')).arrayBuffer();
  q3 = await instantiateQ3(moduleBytes.slice(0));
  $('banner').textContent = cString(q3.q3_banner());
  showLength(44100);
  $('play').disabled = false;
  $('play').addEventListener('click', () => (playing ? stop() : play()));
  const drop = $('drop');
  drop.addEventListener('dragover', (event) => { event.preventDefault(); drop.classList.add('over'); });
  drop.addEventListener('dragleave', () => drop.classList.remove('over'));
  drop.addEventListener('drop', (event) => {
    event.preventDefault();
    drop.classList.remove('over');
    if (event.dataTransfer.files.length) openFile(event.dataTransfer.files[0]);
  });
  $('file').addEventListener('change', (event) => {
    if (event.target.files.length) openFile(event.target.files[0]);
  });
  window.q3web = { renderEmbedded, recordNextPlay, level, songImage, status: () => status, playing: () => playing };
  document.body.dataset.ready = '1';
}

main().catch((error) => showMessage(`the player could not start: ${error.message}`));
