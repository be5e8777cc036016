// The page's worker, so that long work never holds up the page: it compiles MIDI files and song
// files with the compiler module (loaded on first use), checks images with the validator of a
// player module of its own and renders songs to WAV files with it, as `q3 render` does.
import { instantiateQ3 } from './q3-module.js';

let compiler = null;
let player = null;

async function load(file) {
  return instantiateQ3(await (await fetch(file)).arrayBuffer());
}

function cString(module, pointer) {
  const memory = new Uint8Array(module.memory.buffer);
  return new TextDecoder().decode(memory.subarray(pointer, memory.indexOf(0, pointer)));
}

function setName(module, text) {
  const encoded = new TextEncoder().encode(text);
  if (encoded.length > module.q3c_name_capacity()) throw new Error(`${text}: the path is too long`);
  const buffer = new Uint8Array(module.memory.buffer, module.q3c_name_buffer(), encoded.length + 1);
  buffer.set(encoded);
  buffer[encoded.length] = 0;
}

// files: [{ path, bytes }]; main: the path to compile; song: a song file (else a MIDI file).
async function compile({ files, main, song, rate }) {
  if (!compiler) compiler = await load('q3compile.wasm');
  compiler.q3c_clear();
  for (const file of files) {
    setName(compiler, file.path);
    const at = compiler.q3c_file(file.bytes.byteLength);
    if (!at) throw new Error(`${file.path}: the file is larger than the compiler reads`);
    new Uint8Array(compiler.memory.buffer, at, file.bytes.byteLength).set(new Uint8Array(file.bytes));
  }
  setName(compiler, main);
  const ok = compiler.q3c_compile(song ? 1 : 0, rate);
  const message = cString(compiler, compiler.q3c_message());
  if (!ok) {
    compiler.q3c_clear();
    return { ok: false, message };
  }
  const at = compiler.q3c_image();
  const image = new Uint8Array(compiler.memory.buffer).slice(at, at + compiler.q3c_image_size()).buffer;
  compiler.q3c_clear();
  return { ok: true, image, warnings: message.trim() };
}

// Checks an image (null: the embedded song) at `rate` and leaves it in the player module; returns
// its last event's frame, or the validator's message.
async function check(image, rate) {
  if (!player) player = await load('q3.wasm');
  const size = image ? image.byteLength : 0;
  if (size > player.q3_image_capacity()) return { ok: false, message: `the image of ${size} bytes is larger than the page takes` };
  if (image) new Uint8Array(player.memory.buffer, player.q3_image_buffer(), size).set(new Uint8Array(image));
  if (!player.q3_check(image ? 0 : 1, size, rate)) return { ok: false, message: cString(player, player.q3_message()) };
  return { ok: true, lastEvent: player.q3_last_event_frame() };
}

// A given song: compiled first when it is a MIDI file or a song file, then checked.
async function open({ files, main, kind, rate }) {
  let image = files.find((f) => f.path === main).bytes, warnings = '';
  if (kind !== 'image') {
    const compiled = await compile({ files, main, song: kind === 'song', rate });
    if (!compiled.ok) return { ...compiled, compiled: true };
    ({ image, warnings } = compiled);
  }
  return { ...await check(image, rate), image, warnings };
}

// A 16-bit stereo WAV file of the song (image: null for the embedded song) at `rate`: from the
// start to the last event and five seconds of tail, the sample-and-hold seed fixed at 0.
async function renderWav({ image, rate, id }) {
  const checked = await check(image, rate);
  if (!checked.ok) return checked;
  player.q3_start(image ? 0 : 1, image ? image.byteLength : 0, rate, 0, 1, 0);
  const frames = checked.lastEvent + 5 * rate;
  const dataBytes = frames * 4;
  const wav = new Uint8Array(44 + dataBytes);
  const header = new DataView(wav.buffer);
  const text = (at, s) => { for (let i = 0; i < s.length; ++i) wav[at + i] = s.charCodeAt(i); };
  text(0, 'RIFF');
  header.setUint32(4, 36 + dataBytes, true);
  text(8, 'WAVEfmt ');
  header.setUint32(16, 16, true);
  header.setUint16(20, 1, true);          // PCM
  header.setUint16(22, 2, true);          // stereo
  header.setUint32(24, rate, true);
  header.setUint32(28, rate * 4, true);   // bytes a second
  header.setUint16(32, 4, true);          // bytes a frame
  header.setUint16(34, 16, true);         // bits a sample
  text(36, 'data');
  header.setUint32(40, dataBytes, true);
  const pull = player.q3_max_pull();
  let reported = 0;
  for (let done = 0; done < frames; done += pull) {
    const n = Math.min(pull, frames - done);
    const samples = new Uint8Array(player.memory.buffer, player.q3_render_pcm16(n), 4 * n);
    wav.set(samples, 44 + 4 * done);  // little-endian, as the module's memory is
    if (done - reported >= rate * 10) {
      reported = done;
      postMessage({ id, progress: done / frames });
    }
  }
  player.q3_stop();
  return { ok: true, wav: wav.buffer };
}

onmessage = async (event) => {
  const { id, type } = event.data;
  let reply;
  try {
    const { image, rate } = event.data;
    if (type === 'open') reply = await open(event.data);
    else if (type === 'check') reply = await check(image, rate);
    else reply = await renderWav(event.data);
  } catch (error) {
    reply = { ok: false, message: error.message };
  }
  reply.id = id;
  postMessage(reply, type === 'open' && reply.image ? [reply.image] : reply.wav ? [reply.wav] : []);
};
