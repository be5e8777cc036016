// The page: a small player for the embedded song and the songs it is given (song images, MIDI
// files, song files with their MIDI and patch files), played through an audio worklet that pulls
// the player module; compiling and WAV renders run in a worker.
import { instantiateQ3 } from './q3-module.js';

const $ = (id) => document.getElementById(id);
const kMidiMagic = [0x4d, 0x54, 0x68, 0x64];  // "MThd"
const kEnvelopeBlock = 1024;
const kSeekSeconds = 5;     // Left and Right, as in `q3 play`
const kTailSeconds = 5;     // after the last event, as `q3 render` renders
const kRenderRate = 44100;  // the downloaded WAV's rate, `q3 render`'s default

let moduleBytes = null;  // the module file, sent to the worklet
let q3 = null;           // the page's own instance: banner, validator, test renders
let worker = null, jobs = 0;
const waiting = new Map();  // worker job id -> { resolve, progress }
let context = null, playerNode = null, volumeNode = null, analyser = null;
let audioReady = null;   // the audio graph's set-up, started by the first play
let song = null;         // { name, title, about, banner, image (null: the embedded song), length }
let mode = 'stopped';    // 'playing', 'paused' or 'stopped'
let startAt = 0;         // where the next Play starts when stopped (seconds)
let status = null;       // the worklet's last status
let pendingRecording = null;

const rate = () => (context ? context.sampleRate : kRenderRate);

function cString(pointer) {
  const bytes = new Uint8Array(q3.memory.buffer, pointer);
  return new TextDecoder().decode(bytes.subarray(0, bytes.indexOf(0)));
}

function time(seconds) {
  const s = Math.floor(seconds);
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;
}

function showMessage(text) { $('message').textContent = text; }

// Checks the embedded song at `at` Hz with the validator; returns its last event's frame, or
// throws the validator's message.
function checkEmbedded(at) {
  if (!q3.q3_check(1, 0, at)) throw new Error(cString(q3.q3_message()));
  return q3.q3_last_event_frame();
}

// The current song's last event's frame at `at` Hz: given songs are checked in the worker (a large
// image takes the validator a while), again only when the rate changed.
async function lastEventAt(at) {
  if (song.checkedRate !== at) {
    if (!song.image) song.lastEvent = checkEmbedded(at);
    else {
      const reply = await ask({ type: 'check', image: song.image.slice(0), rate: at });
      if (!reply.ok) throw new Error(reply.message);
      song.lastEvent = reply.lastEvent;
    }
    song.checkedRate = at;
  }
  return song.lastEvent;
}

// The position shown: the seek bar and the clock.
function showPosition(seconds) {
  const seek = $('seek');
  seek.max = song.length;
  seek.value = seconds;
  $('position').textContent = `${time(seconds)} / ${time(song.length)}`;
}

function showMeters(left, right) {
  $('peak-left').style.width = `${Math.min(1, left) * 100}%`;
  $('peak-right').style.width = `${Math.min(1, right) * 100}%`;
}

function showSong() {
  $('banner').textContent = song.banner;
  $('song').textContent = song.title;
  $('about').textContent = song.about;
  document.title = song.title ? `${song.title} - q3 player` : 'q3 player';
  song.length = song.lastEvent / song.checkedRate;
  showPosition(startAt);
}

function setMode(next) {
  mode = next;
  $('play').textContent = next === 'playing' ? 'Pause' : 'Play';
  $('stop').disabled = next === 'stopped';
}

// ?rate=HZ asks for a context at that rate (the module runs at whatever rate the context has).
function askedRate() {
  const text = new URLSearchParams(location.search).get('rate');
  if (text === null) return 0;
  const value = Number(text);
  if (Number.isInteger(value) && value >= 3000 && value <= 768000) return value;
  showMessage(`?rate=${text} is not a sample rate: playing at the sound device's rate`);
  return 0;
}

function newContext(sampleRate) {
  return new AudioContext(sampleRate ? { latencyHint: 'playback', sampleRate } : { latencyHint: 'playback' });
}

async function startAudio() {
  const asked = askedRate();
  context = newContext(asked);
  if (!q3.q3_rate_supported(context.sampleRate)) {
    // Devices at 176.4 or 192 kHz: the browser converts from a rate the player takes.
    const was = context.sampleRate;
    await context.close();
    context = newContext(was % 44100 === 0 ? 44100 : 48000);
    q3.q3_check(1, 0, was);  // leaves the player's message for the rate
    showMessage(`${cString(q3.q3_message())}: playing at ${context.sampleRate} Hz`);
  }
  await context.audioWorklet.addModule('q3-worklet.js');
  playerNode = new AudioWorkletNode(context, 'q3-player', { numberOfInputs: 0, numberOfOutputs: 1, outputChannelCount: [2] });
  volumeNode = new GainNode(context, { gain: Number($('volume').value) });
  analyser = new AnalyserNode(context, { fftSize: 2048 });
  const ready = new Promise((resolve) => {
    playerNode.port.onmessage = (event) => {
      if (event.data.type === 'ready') resolve();
      else receive(event.data);
    };
  });
  playerNode.port.postMessage({ type: 'init', module: moduleBytes });
  playerNode.port.postMessage({ type: 'loop', on: $('loop').checked });
  await ready;
  playerNode.connect(volumeNode).connect(analyser).connect(context.destination);
}

function receive(message) {
  if (message.type === 'status') {
    // A status sent before a stop arrived is out of date.
    if (mode === 'stopped') return;
    status = message;
    if (!$('seek').matches(':active')) showPosition(message.position / rate());  // not while dragged
    showMeters(message.peakLeft, message.peakRight);
  } else if (message.type === 'ended') {
    stop();
  } else if (message.type === 'refused') {
    showMessage(`${song.name}: the player refused the image`);
    stop();
  }
}

const kClickHint = 'the browser lets the sound start on a click: press Play';

async function play() {
  try {
    if (!audioReady) audioReady = startAudio();
    // Asked at once, while a click's permission to start the sound holds.
    if (context && context.state !== 'running') context.resume().catch(() => {});
    await audioReady;
    // Browsers hold the sound of a page the user has not clicked yet (a dropped file is no
    // click): its resume waits for one, so the page waits a moment and then asks for it.
    if (context.state !== 'running') await Promise.race([context.resume(), new Promise((r) => setTimeout(r, 500))]);
    if (context.state !== 'running') {
      showMessage(kClickHint);
      return;
    }
    if ($('message').textContent === kClickHint) showMessage('');
  } catch (error) {
    // The next Play tries afresh.
    audioReady = null;
    if (context) context.close().catch(() => {});
    context = playerNode = null;
    showMessage(`the sound could not start: ${error.message}`);
    return;
  }
  if (mode === 'paused') {
    playerNode.port.postMessage({ type: 'resume' });
    setMode('playing');
    return;
  }
  let lastEvent;
  try {
    lastEvent = await lastEventAt(rate());
  } catch (error) {
    showMessage(`${song.name}: ${error.message}`);
    return;
  }
  // Another Play (clicked while this one waited) has started the song already.
  if (mode === 'playing') return;
  song.length = lastEvent / rate();
  status = null;
  if (pendingRecording) attachRecorder(pendingRecording);
  playerNode.port.postMessage({
    type: 'play', image: song.image ? song.image.slice(0) : null, startMs: Math.round(startAt * 1000),
    loopFrame: lastEvent, endFrame: lastEvent + kTailSeconds * rate(),
  });
  setMode('playing');
}

function pause() {
  if (mode !== 'playing') return;
  playerNode.port.postMessage({ type: 'pause' });
  setMode('paused');
}

// Stops and goes back to the start: the clock, the seek bar and the meters show it.
function stop() {
  if (playerNode) playerNode.port.postMessage({ type: 'stop' });
  setMode('stopped');
  startAt = 0;
  status = null;
  showPosition(0);
  showMeters(0, 0);
}

function seek(seconds) {
  const to = Math.max(0, Math.min(song.length, seconds));
  if (mode === 'stopped') startAt = to;
  else playerNode.port.postMessage({ type: 'seek', ms: Math.round(to * 1000) });
  showPosition(to);
}

function setVolume(value) {
  const volume = $('volume');
  volume.value = Math.max(0, Math.min(1, value));
  if (volumeNode) volumeNode.gain.value = Number(volume.value);
}

// Work for the worker; resolves with its reply.
function ask(request, transfer = [], progress = null) {
  if (!worker) {
    worker = new Worker('q3-worker.js', { type: 'module' });
    worker.onmessage = (event) => {
      const job = waiting.get(event.data.id);
      if (event.data.progress !== undefined) {
        if (job.progress) job.progress(event.data.progress);
        return;
      }
      waiting.delete(event.data.id);
      job.resolve(event.data);
    };
    // A worker that fails (its memory exhausted, a module missing) answers every job it had.
    worker.onerror = (event) => {
      event.preventDefault();
      for (const job of waiting.values()) job.resolve({ ok: false, message: `the worker stopped: ${event.message || 'an error'}` });
      waiting.clear();
      worker.terminate();
      worker = null;
    };
  }
  const id = ++jobs;
  return new Promise((resolve) => {
    waiting.set(id, { resolve, progress });
    worker.postMessage({ ...request, id }, transfer);
  });
}

// The compiler's warnings in a listener's words: which MIDI messages the song leaves out.
const kControllers = {
  0: 'bank select', 1: 'modulation', 2: 'breath', 4: 'foot pedal', 5: 'portamento time', 6: 'data entry',
  7: 'volume', 8: 'balance', 10: 'pan', 11: 'expression', 32: 'bank select', 38: 'data entry', 64: 'sustain pedal',
  65: 'portamento', 66: 'sostenuto pedal', 67: 'soft pedal', 71: 'resonance', 72: 'release time',
  73: 'attack time', 74: 'brightness', 91: 'reverb', 93: 'chorus', 98: 'parameter select', 99: 'parameter select',
  100: 'parameter select', 101: 'parameter select', 121: 'reset controllers', 120: 'sound off', 123: 'all notes off',
};

function plainWarning(line) {
  const unset = /^(.*?): channel (\d+) plays patch (\d+): no program change before its first note$/.exec(line);
  if (unset) return `${unset[1]}: channel ${unset[2]} chooses no instrument before its first note: it plays the song's sound ${unset[3]}`;
  const left = /^(.*?): (.+?): (\d+) events? (ignored|dropped) \((.*)\)$/.exec(line);
  if (!left) return line;
  const [, file, kind, count] = left;
  const controller = /^controller (\d+)(?: \(.*\))?$/.exec(kind);
  const what = controller ? `${kControllers[controller[1]] || 'controller'} (controller ${controller[1]}) ${count === '1' ? 'change is' : 'changes are'}`
    : `${/pressure$/.test(kind) ? `aftertouch (${kind})` : kind} ${count === '1' ? 'message is' : 'messages are'}`;
  const plays = line.includes('General MIDI')
    ? 'the General MIDI sounds follow modulation, volume, pan, expression, sustain pedal, reverb, chorus and pitch bends'
    : 'a song keeps notes, instrument changes, pitch bends, controllers 1 to 7 and tempo';
  return `${file}: ${count} ${what} not played (${plays})`;
}

// A file's bytes, unless it is larger than any song file the tools read.
const kMaxFileBytes = 64 << 20;
async function bytesOf(file, path) {
  if (file.size > kMaxFileBytes) throw new Error(`${path}: ${file.size} bytes, more than any song takes (64 MiB)`);
  return file.arrayBuffer();
}

// The files of a drop or a pick: [{ path, bytes }], folders read whole.
async function readDropped(items) {
  const files = [];
  const walk = async (entry, at) => {
    if (entry.isFile) {
      const file = await new Promise((resolve, reject) => entry.file(resolve, reject));
      files.push({ path: at + entry.name, bytes: await bytesOf(file, at + entry.name) });
    } else if (entry.isDirectory) {
      const reader = entry.createReader();
      for (let batch; (batch = await new Promise((resolve, reject) => reader.readEntries(resolve, reject))).length;)
        for (const child of batch) await walk(child, `${at}${entry.name}/`);
    }
  };
  const entries = Array.from(items, (item) => item.webkitGetAsEntry && item.webkitGetAsEntry());
  if (entries.every(Boolean)) for (const entry of entries) await walk(entry, '');
  return files;
}

async function readPicked(list) {
  return Promise.all(Array.from(list, async (file) => {
    const path = file.webkitRelativePath || file.name;
    return { path, bytes: await bytesOf(file, path) };
  }));
}

// What a file holds, told by its content: 'midi', 'song' (a song file), 'json' (a patch or bank
// file) or 'other' (a song image, or no song at all).
function kind(file) {
  const head = new Uint8Array(file.bytes, 0, Math.min(4, file.bytes.byteLength));
  if (kMidiMagic.every((b, i) => head[i] === b)) return 'midi';
  const first = new Uint8Array(file.bytes).find((b) => b > 0x20);
  if (first !== 0x7b) return 'other';  // "{"
  try {
    file.json = JSON.parse(new TextDecoder().decode(file.bytes));
  } catch {
    return 'other';
  }
  return file.json && typeof file.json === 'object' && 'midi' in file.json ? 'song' : 'json';
}

// Given files: the song among them (a song file, else a MIDI file, else a song image) is compiled if
// need be and checked, in the worker; if it is good, it replaces the current song and plays. A
// wrong file gets a plain message, and the current song plays on.
async function openFiles(files) {
  if (!files.length) return;
  files.sort((a, b) => a.path.localeCompare(b.path));
  for (const file of files) file.kind = kind(file);
  const main = ['song', 'midi', 'other'].map((k) => files.find((f) => f.kind === k)).find(Boolean);
  const name = (main || files[0]).path.split('/').pop();
  if (!main) {
    showMessage(`${name}: a patch or bank file, not a song: give it together with the song file that uses it`);
    return;
  }
  const candidate = { name, title: name, about: '', checkedRate: rate() };
  if (main.kind !== 'other') showMessage(`compiling ${name}\u2026`);
  const given = main.kind === 'song' ? files : [main];
  const reply = await ask({ type: 'open', files: given.map(({ path, bytes }) => ({ path, bytes })), main: main.path,
    kind: main.kind === 'other' ? 'image' : main.kind, rate: candidate.checkedRate });
  if (!reply.ok) {
    const offset = /^offset (\d+):/.exec(reply.message);
    if (main.kind === 'other' && offset && Number(offset[1]) < 12)
      showMessage(`${name}: not a song: the page plays song images, MIDI files and song files (JSON)`);
    else showMessage(reply.compiled ? reply.message : `${name}: ${reply.message}`);
    return;
  }
  candidate.image = reply.image;
  candidate.lastEvent = reply.lastEvent;
  if (main.kind === 'song') {
    if (typeof main.json.title === 'string' && main.json.title) candidate.title = main.json.title;
    if (typeof main.json.comment === 'string') candidate.about = main.json.comment;
  }
  const notes = reply.warnings.split('\n').filter(Boolean).map(plainWarning).join('\n');
  stop();
  candidate.banner = cString(q3.q3_player_banner());
  song = candidate;
  showSong();
  showMessage('');
  $('notes').textContent = notes;
  await play();
}

async function download() {
  const button = $('download');
  button.disabled = true;
  const image = song.image ? song.image.slice(0) : null;
  const reply = await ask({ type: 'render', image, rate: kRenderRate }, image ? [image] : [],
    (done) => { button.textContent = `Rendering ${Math.round(100 * done)} %`; });
  button.textContent = 'Download WAV';
  button.disabled = false;
  if (!reply.ok) {
    showMessage(`${song.name}: ${reply.message}`);
    return;
  }
  const link = document.createElement('a');
  link.href = URL.createObjectURL(new Blob([reply.wav], { type: 'audio/wav' }));
  link.download = `${song.name.replace(/\.[^.]*$/, '') || 'song'}.wav`;
  link.click();
  setTimeout(() => URL.revokeObjectURL(link.href), 60000);
}

function keys(event) {
  if (event.target.closest('input:not([type=range]):not([type=checkbox]), button') && event.key === ' ') return;
  const actions = {
    ' ': () => (mode === 'playing' ? pause() : play()),
    ArrowLeft: () => seek(currentSeconds() - kSeekSeconds),
    ArrowRight: () => seek(currentSeconds() + kSeekSeconds),
    ArrowUp: () => setVolume(Number($('volume').value) + 0.1),
    ArrowDown: () => setVolume(Number($('volume').value) - 0.1),
  };
  if (!actions[event.key] || event.ctrlKey || event.altKey || event.metaKey) return;
  event.preventDefault();
  actions[event.key]();
}

function currentSeconds() { return Number($('seek').value); }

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
    volumeNode.disconnect();
    recorder.disconnect();
    volumeNode.connect(analyser);
    request.resolve({
      rate: context.sampleRate, blockSize: kEnvelopeBlock, startFrame: event.data.startFrame,
      envelope: Array.from(event.data.envelope), wallMs: performance.now() - started, status,
    });
  };
  volumeNode.disconnect();
  volumeNode.connect(recorder).connect(analyser);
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

// Renders `seconds` of the embedded song from `startMs` at `at` Hz with the LFO seed a render
// uses, pulled in render quanta as the worklet pulls; returns the interleaved samples' bytes in
// base64 and the time it took.
function renderEmbedded(seconds, at, seed = 0, startMs = 0) {
  const total = Math.round(seconds * at);
  const out = new Float32Array(2 * total);
  const began = performance.now();
  if (!q3.q3_check(1, 0, at) || !q3.q3_start(1, 0, at, startMs, 1, seed)) throw new Error(cString(q3.q3_message()));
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
  // The embedded song's title and credits are in the console player's banner.
  song = { name: 'embedded song', title: '', about: '', banner: cString(q3.q3_banner()), image: null,
    lastEvent: checkEmbedded(kRenderRate), checkedRate: kRenderRate };
  showSong();
  setMode('stopped');
  for (const id of ['play', 'download']) $(id).disabled = false;
  $('play').addEventListener('click', () => (mode === 'playing' ? pause() : play()));
  $('stop').addEventListener('click', stop);
  // Dragging the seek bar shows where it is; the song moves there when it is let go (each move
  // would start the sound afresh).
  $('seek').addEventListener('input', (event) => showPosition(Number(event.target.value)));
  $('seek').addEventListener('change', (event) => seek(Number(event.target.value)));
  $('volume').addEventListener('input', (event) => setVolume(Number(event.target.value)));
  $('loop').addEventListener('change', (event) => {
    if (playerNode) playerNode.port.postMessage({ type: 'loop', on: event.target.checked });
  });
  $('download').addEventListener('click', download);
  document.addEventListener('keydown', keys);
  const drop = $('drop');
  drop.addEventListener('dragover', (event) => { event.preventDefault(); drop.classList.add('over'); });
  drop.addEventListener('dragleave', () => drop.classList.remove('over'));
  drop.addEventListener('drop', async (event) => {
    event.preventDefault();
    drop.classList.remove('over');
    const items = event.dataTransfer.items, list = Array.from(event.dataTransfer.files);
    try {
      const files = await (items && items.length ? readDropped(items) : Promise.resolve([]));
      await openFiles(files.length ? files : await readPicked(list));
    } catch (error) {
      showMessage(error.message);
    }
  });
  for (const id of ['file', 'folder']) {
    $(id).addEventListener('change', async (event) => {
      try {
        await openFiles(await readPicked(event.target.files));
      } catch (error) {
        showMessage(error.message);
      }
      event.target.value = '';
    });
  }
  window.q3web = {
    renderEmbedded, recordNextPlay, level, songImage, status: () => status, playing: () => mode === 'playing',
    mode: () => mode, rate: () => (context ? context.sampleRate : 0),
  };
  document.body.dataset.ready = '1';
}

main().catch((error) => showMessage(`the player could not start: ${error.message}`));
