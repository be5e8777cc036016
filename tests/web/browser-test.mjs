// The web player in the system's Chromium, headless: the page loads without a console error and
// shows the console player's banner; the module's renders equal `q3 render`'s sample for sample
// (from the start and from a seek); Play sounds like the render for five seconds without
// stalling; pause, stop, the seek bar, volume, loop and the keys do what they say; dropped or
// picked songs (images, MIDI files, song files with their MIDI and patch files, a folder) are
// compiled in the page into the image `q3 compile` makes and play under their own title; wrong
// files get a plain message while the current song plays on; the WAV download equals `q3 render`'s
// file; a 4-MiB MIDI file compiles without holding up the page; rates the player cannot run at
// (a 192 kHz device, `?rate=-1`) fall back to one it can.
// Usage: node browser-test.mjs SITE_DIR Q3 Q3PLAYER SONG_IMAGE [CHROMIUM]
// With Q3_WEB_SHOTS=DIR the page's screenshots are written there.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const sourceRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');

const [site, q3, q3player, songImage, browserPath = '/usr/bin/chromium'] = process.argv.slice(2);
if (!songImage) {
  console.error('usage: node browser-test.mjs SITE_DIR Q3 Q3PLAYER SONG_IMAGE [CHROMIUM]');
  process.exit(2);
}
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'q3-web-'));
let failures = 0;

function check(ok, what, detail = '') {
  console.log(`${ok ? 'ok  ' : 'FAIL'} ${what}${detail ? ` (${detail})` : ''}`);
  if (!ok) ++failures;
}

// The samples of a float WAV file written by `q3 render --format f32`, as raw 32-bit words.
function wavWords(file) {
  const bytes = fs.readFileSync(file);
  let at = 12;
  while (at + 8 <= bytes.length) {
    const id = bytes.toString('latin1', at, at + 4), size = bytes.readUInt32LE(at + 4);
    if (id === 'data') return new Uint32Array(bytes.buffer.slice(bytes.byteOffset + at + 8, bytes.byteOffset + at + 8 + size));
    at += 8 + size + (size & 1);
  }
  throw new Error(`${file}: no data chunk`);
}

// `q3 render` of the embedded song at `rate`: `seconds` long, or to its end when null.
function render(seconds, rate, start = 0) {
  const out = path.join(work, `render-${rate}.wav`);
  const length = seconds === null ? [] : ['--seconds', String(seconds)];
  const result = spawnSync(q3, ['render', '--format', 'f32', ...length, '--start', String(start), '--rate', String(rate), '-o', out]);
  if (result.status !== 0) throw new Error(`q3 render failed: ${result.stderr}`);
  return new Float32Array(wavWords(out).buffer);
}

// What q3player writes before its prompt: it is stopped by SIGTERM once the prompt is out.
function consoleBanner() {
  return new Promise((resolve, reject) => {
    const player = spawn(q3player, [], { stdio: ['pipe', 'pipe', 'inherit'] });
    let text = '';
    const prompt = '\n\npush ESC to quit\n';
    const timer = setTimeout(() => { player.kill('SIGKILL'); reject(new Error('q3player wrote no prompt')); }, 10000);
    player.stdout.on('data', (chunk) => {
      text += chunk.toString('latin1');
      if (text.endsWith(prompt)) {
        clearTimeout(timer);
        player.kill('SIGTERM');
        resolve(text.slice(0, -prompt.length));
      }
    });
  });
}

// The site on 127.0.0.1 at a free port.
function serve() {
  const types = { '.html': 'text/html', '.js': 'text/javascript', '.wasm': 'application/wasm' };
  const server = http.createServer((request, response) => {
    const name = new URL(request.url, 'http://localhost').pathname.replace(/^\/$/, '/index.html');
    const root = path.resolve(site);
    const file = path.join(root, path.normalize(name));
    if (!file.startsWith(root + path.sep) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
      response.writeHead(404).end();
      return;
    }
    response.writeHead(200, { 'Content-Type': types[path.extname(file)] || 'application/octet-stream' });
    response.end(fs.readFileSync(file));
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

function pearson(a, b) {
  const n = a.length;
  const ma = a.reduce((s, x) => s + x, 0) / n, mb = b.reduce((s, x) => s + x, 0) / n;
  let sab = 0, saa = 0, sbb = 0;
  for (let i = 0; i < n; ++i) {
    sab += (a[i] - ma) * (b[i] - mb);
    saa += (a[i] - ma) ** 2;
    sbb += (b[i] - mb) ** 2;
  }
  return sab / Math.sqrt(saa * sbb);
}

// Drops files with these bytes on the page's drop zone, together: dropFile(page, name, bytes) or
// dropFile(page, [[name, bytes], ...]). Returns the page's time at the drop.
async function dropFile(page, name, bytes) {
  const files = (Array.isArray(name) ? name : [[name, bytes]]).map(([n, b]) => ({ name: n, data: Buffer.from(b).toString('base64') }));
  return page.evaluate(async (files) => {
    const transfer = new DataTransfer();
    for (const { name, data } of files) {
      const bytes = new Uint8Array(await (await fetch(`data:application/octet-stream;base64,${data}`)).arrayBuffer());
      transfer.items.add(new File([bytes], name));
    }
    const now = performance.now();
    document.getElementById('drop').dispatchEvent(new DragEvent('drop', { dataTransfer: transfer, bubbles: true, cancelable: true }));
    return now;
  }, files);
}

// A MIDI file of about `bytes` bytes: one track of short notes on channel 1, each with a
// brightness change (controller 74, which a song leaves out).
function bigMidi(bytes) {
  const track = [];
  for (let n = 0; track.length < bytes - 40; ++n) track.push(1, 0x90, 48 + n % 24, 100, 0, 0xb0, 74, n & 127, 1, 0x80, 48 + n % 24, 0);
  track.push(0, 0xff, 0x2f, 0);
  const head = Buffer.from([0x4d, 0x54, 0x68, 0x64, 0, 0, 0, 6, 0, 0, 0, 1, 0, 96, 0x4d, 0x54, 0x72, 0x6b, 0, 0, 0, 0]);
  head.writeUInt32BE(track.length, 18);
  return Buffer.concat([head, Buffer.from(track)]);
}

// `q3 compile SOURCE --no-names` (the page keeps no patch names): the image.
function compileImage(source) {
  const out = path.join(work, `${path.basename(source)}.img`);
  const result = spawnSync(q3, ['compile', source, '--no-names', '-o', out], { encoding: 'utf8' });
  if (result.status !== 0) throw new Error(`q3 compile failed: ${result.stderr}`);
  return fs.readFileSync(out);
}

// What the page is doing: 'playing', 'paused' or 'stopped', the output's level, the context's rate,
// the song's position, its title and the message shown.
const pageState = (page) => page.evaluate(() => ({
  mode: window.q3web.mode(), level: window.q3web.level(), rate: window.q3web.rate(),
  seconds: window.q3web.status() ? window.q3web.status().position / window.q3web.rate() : 0,
  title: document.getElementById('song').textContent, message: document.getElementById('message').textContent,
}));

// Waits until the page's state satisfies `test` (polled); returns the last state.
async function until(page, test, timeoutMs = 8000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const state = await pageState(page);
    if (test(state) || Date.now() > end) return state;
    await page.waitForTimeout(50);
  }
}

async function shot(page, name) {
  if (!process.env.Q3_WEB_SHOTS) return;
  fs.mkdirSync(process.env.Q3_WEB_SHOTS, { recursive: true });
  await page.screenshot({ path: path.join(process.env.Q3_WEB_SHOTS, name), fullPage: true });
}

const started = Date.now();
const server = await serve();
const url = `http://127.0.0.1:${server.address().port}/`;
const browser = await chromium.launch({
  executablePath: browserPath,
  headless: true,
  // The sandbox needs user namespaces that containers and root often lack; the page is our own.
  args: ['--no-sandbox', '--autoplay-policy=no-user-gesture-required'],
});
try {
  const page = await browser.newPage();
  const consoleErrors = [];
  page.on('console', (message) => { if (message.type() === 'error') consoleErrors.push(message.text()); });
  page.on('pageerror', (error) => consoleErrors.push(error.message));
  await page.goto(url);
  await page.waitForSelector('body[data-ready="1"]', { timeout: 15000 });

  // The banner, exactly as the console player writes it.
  const banner = await page.textContent('#banner');
  const expected = await consoleBanner();
  check(banner === expected, 'the banner is the console player\'s', JSON.stringify(banner));
  const embeddedTitle = await page.textContent('#song');

  // The module's render of the embedded song, pulled in render quanta, against the native one:
  // the first 20 s at 44100 Hz, the first 60 s at 8000 Hz (where the speech resonators' cosines
  // take the arguments on which the C libraries' cosf disagree), and 3 s from 1:00 (where a seek
  // starts the song, as `q3 render --start` does).
  for (const [seconds, rate, start] of [[20, 44100, 0], [60, 8000, 0], [3, 44100, 60]]) {
    const reference = new Uint32Array(render(seconds, rate, start).buffer);
    const length = reference.length / 2 / rate;
    const result = await page.evaluate(({ length, rate, start }) => window.q3web.renderEmbedded(length, rate, 0, start * 1000),
      { length, rate, start });
    const bytes = Buffer.from(result.base64, 'base64');
    const module = new Uint32Array(bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.length));
    let differing = 0, first = -1;
    for (let i = 0; i < Math.max(module.length, reference.length); ++i)
      if (module[i] !== reference[i]) { if (first < 0) first = i; ++differing; }
    check(module.length === reference.length && differing === 0,
      `the module's render equals q3 render's (${length.toFixed(2)} s from ${start} s at ${rate} Hz)`,
      `${reference.length} samples, ${differing} differ${first >= 0 ? ` from sample ${first}` : ''}; ` +
      `rendered in ${result.ms.toFixed(0)} ms, ${(100 * result.ms / 1000 / length).toFixed(1)} % of real time`);
  }

  // Play after a click, in a context at 48000 Hz: the level envelope of five seconds follows the
  // render's at that rate, and the audio thread keeps up.
  await page.goto(`${url}?rate=48000`);
  await page.waitForSelector('body[data-ready="1"]', { timeout: 15000 });
  await page.evaluate(() => { window.recording = window.q3web.recordNextPlay(5); });
  const clicked = Date.now();
  await page.click('#play');
  const recording = await page.evaluate(() => window.recording);
  const played = render(6, recording.rate);
  const offset = recording.startFrame - recording.status.startFrame;
  const block = recording.blockSize;
  const heard = recording.envelope.map(Math.sqrt);
  const levelsFrom = (start) => heard.map((_, b) => {
    let sum = 0;
    for (let i = 0; i < block; ++i) {
      const frame = start + b * block + i;
      if (frame >= 0 && 2 * frame + 1 < played.length) sum += played[2 * frame] ** 2 + played[2 * frame + 1] ** 2;
    }
    return Math.sqrt(sum / (2 * block));
  });
  // The frames the two worklets report place the recording in the song; the search around that
  // place, quantum by quantum up to a block either way, finds it when a connection made while the
  // audio runs took effect a quantum late.
  let correlation = -1, lag = 0;
  for (let d = -block; d <= block; d += 128) {
    const r = pearson(heard, levelsFrom(offset + d));
    if (r > correlation) correlation = r, lag = d;
  }
  check(correlation >= 0.95, 'Play sounds like the render',
    `envelope correlation ${correlation.toFixed(4)} over ${heard.length} blocks at ${recording.rate} Hz, ` +
    `${lag} frames from where the worklets place it`);
  const status = recording.status;
  const audioSeconds = heard.length * block / recording.rate;
  check(recording.wallMs < 1000 * audioSeconds * 1.5 && status.longestGapMs < 250, 'no stall',
    `${audioSeconds.toFixed(2)} s of audio in ${(recording.wallMs / 1000).toFixed(2)} s, longest gap between quanta ${status.longestGapMs.toFixed(1)} ms`);
  const share = await page.evaluate(() => window.q3web.status());
  console.log(`worklet CPU share: ${(100 * share.busyMs / (1000 * share.played / recording.rate)).toFixed(1)} % ` +
    `(${share.busyMs.toFixed(0)} ms rendering for ${(share.played / recording.rate).toFixed(2)} s played, ` +
    `timed with ${share.preciseClock ? 'performance.now()' : 'Date.now()'})`);
  check(await page.textContent('#play') === 'Pause' && Date.now() - clicked < 15000, 'the button says Pause while playing');
  await shot(page, 'playing.png');

  // Pause holds the position and the sound; Play goes on from there.
  await page.click('#play');
  const paused = await until(page, (s) => s.mode === 'paused' && s.level === 0);
  await page.waitForTimeout(300);
  const stillPaused = await pageState(page);
  await page.click('#play');
  const resumed = await until(page, (s) => s.seconds > paused.seconds && s.level > 0);
  check(paused.mode === 'paused' && stillPaused.seconds === paused.seconds && stillPaused.level === 0 &&
    resumed.mode === 'playing' && resumed.seconds - paused.seconds < 2 && await page.textContent('#play') === 'Pause',
  'Pause holds the position in silence, Play goes on from it',
  `paused at ${paused.seconds.toFixed(2)} s, level ${stillPaused.level}; resumed at ${resumed.seconds.toFixed(2)} s`);

  // The keys: Space pauses and plays, Right and Left seek 5 s, Down and Up set the volume.
  await page.keyboard.press('Space');
  const spacePaused = await until(page, (s) => s.mode === 'paused');
  await page.keyboard.press('Space');
  await until(page, (s) => s.mode === 'playing');
  const beforeRight = await pageState(page);
  await page.keyboard.press('ArrowRight');
  const afterRight = await until(page, (s) => s.seconds >= beforeRight.seconds + 4.5);
  await page.keyboard.press('ArrowLeft');
  const afterLeft = await until(page, (s) => s.seconds < afterRight.seconds - 4);
  for (let i = 0; i < 10; ++i) await page.keyboard.press('ArrowDown');
  const muted = await until(page, (s) => s.level === 0);
  const mutedVolume = Number(await page.inputValue('#volume'));
  for (let i = 0; i < 10; ++i) await page.keyboard.press('ArrowUp');
  const loud = await until(page, (s) => s.level > 0);
  check(spacePaused.mode === 'paused' && afterRight.seconds - beforeRight.seconds >= 4.5 && afterRight.seconds - beforeRight.seconds < 6.5 &&
    afterLeft.seconds < afterRight.seconds - 4 && muted.level === 0 && muted.mode === 'playing' && mutedVolume === 0 &&
    loud.level > 0 && Number(await page.inputValue('#volume')) === 1,
  'Space pauses, Right/Left seek 5 s, Down/Up turn the volume to silence and back',
  `${beforeRight.seconds.toFixed(2)} -> ${afterRight.seconds.toFixed(2)} -> ${afterLeft.seconds.toFixed(2)} s; muted level ${muted.level}`);

  // The seek bar and the volume slider.
  const setRange = (id, value) => page.evaluate(({ id, value }) => {
    const input = document.getElementById(id);
    input.value = value;
    input.dispatchEvent(new Event('input', { bubbles: true }));
    input.dispatchEvent(new Event('change', { bubbles: true }));
  }, { id, value });
  // A click at the middle of the bar (as a user's mouse: its own input and change events).
  const bar = await page.locator('#seek').boundingBox();
  const length = Number(await page.getAttribute('#seek', 'max'));
  await page.mouse.click(bar.x + bar.width / 2, bar.y + bar.height / 2);
  const middle = await until(page, (s) => Math.abs(s.seconds - length / 2) < 5);
  await setRange('seek', 60);
  const sought = await until(page, (s) => s.seconds >= 60 && s.seconds < 62);
  await setRange('volume', 0);
  const silent = await until(page, (s) => s.level === 0);
  await setRange('volume', 1);
  check(Math.abs(middle.seconds - length / 2) < 5 && sought.seconds >= 60 && sought.seconds < 62 && sought.mode === 'playing' &&
    silent.level === 0 && silent.mode === 'playing',
  'the seek bar moves the song (a click at its middle, then to 1:00), the volume slider to silence',
  `${middle.seconds.toFixed(2)} s of ${length.toFixed(2)}, then ${sought.seconds.toFixed(2)} s`);

  // Stop: silence, and the clock, the seek bar and the meters back at the start; Play starts over.
  await page.click('#stop');
  const stopped = await until(page, (s) => s.mode === 'stopped' && s.level === 0);
  const display = await page.evaluate(() => ({
    position: document.getElementById('position').textContent, seek: document.getElementById('seek').value,
    meters: document.getElementById('peak-left').style.width + ' ' + document.getElementById('peak-right').style.width,
  }));
  await page.click('#play');
  const restarted = await until(page, (s) => s.mode === 'playing' && s.level > 0 && s.seconds > 0);
  check(stopped.mode === 'stopped' && stopped.level === 0 && display.position.startsWith('0:00 /') && display.seek === '0' &&
    display.meters === '0% 0%' && restarted.seconds < 2,
  'Stop silences and resets the clock, seek bar and meters; Play starts over', `${JSON.stringify(display)}, restarted at ${restarted.seconds.toFixed(2)} s`);

  // A bad image: the validator's message, as the toolbox words it, and the song plays on.
  const bad = fs.readFileSync(songImage).subarray(0, 3000);
  const badFile = path.join(work, 'bad.img');
  fs.writeFileSync(badFile, bad);
  const tool = spawnSync(q3, ['render', badFile, '-o', path.join(work, 'bad.wav')], { encoding: 'utf8' });
  const toolMessage = tool.stderr.trim().replace(/^q3: /, '').replace(badFile, 'bad.img');
  await dropFile(page, 'bad.img', bad);
  await page.waitForFunction(() => document.getElementById('message').textContent !== '', null, { timeout: 5000 });
  const shown = await page.textContent('#message');
  check(tool.status !== 0 && shown === toolMessage, 'a dropped bad image shows the validator\'s message', shown);
  await page.waitForTimeout(400);
  let after = await pageState(page);
  check(after.mode === 'playing' && after.level > 0 && after.title === embeddedTitle, 'the song plays on after a bad image', `level ${after.level}`);

  // A file that is no song at all: said plainly, and the song plays on under its title.
  await dropFile(page, 'notes.txt', Buffer.from('these are no notes\n'.repeat(20)));
  after = await until(page, (s) => s.message.startsWith('notes.txt'));
  check(after.message === 'notes.txt: not a song: the page plays song images, MIDI files and song files (JSON)' &&
    after.mode === 'playing' && after.level > 0 && after.title === embeddedTitle, 'a file that is no song is named plainly and the song plays on', after.message);
  await shot(page, 'wrong-file.png');

  // A good image picked with the file picker plays under its file name, without the embedded song's credits.
  await page.setInputFiles('#file', songImage);
  await until(page, (s) => s.title === path.basename(songImage) && s.mode === 'playing' && s.level > 0);
  const imageBanner = await page.textContent('#banner');
  check(await page.textContent('#message') === '' && await page.textContent('#song') === path.basename(songImage) &&
    expected.startsWith(imageBanner) && imageBanner.length > 0 && !imageBanner.includes('Quandelibrium'),
  'a picked good image plays under its file name, the banner without the embedded song\'s credits', JSON.stringify(imageBanner));

  // MIDI files: compiled in the page as `q3 compile --no-names` compiles them (the page keeps no
  // patch names), or refused with its message.
  const midiFile = path.join(sourceRoot, 'data/demo/demo.mid');
  const midi = fs.readFileSync(midiFile);
  await page.evaluate(() => { window.q3web.previous = window.q3web.songImage(); });
  await dropFile(page, 'demo.mid', midi);
  await page.waitForFunction(() => window.q3web.songImage() !== window.q3web.previous && window.q3web.playing(), null, { timeout: 15000 });
  const pageImage = Buffer.from(await page.evaluate(() => window.q3web.songImage()), 'base64');
  check(pageImage.equals(compileImage(midiFile)) && await page.textContent('#message') === '',
    'a dropped MIDI file is compiled into q3 compile\'s image and plays', `${pageImage.length} bytes`);
  const badMidiFile = path.join(work, 'bad.mid');
  fs.writeFileSync(badMidiFile, midi.subarray(0, 100));
  const midiTool = spawnSync(q3, ['compile', badMidiFile, '-o', path.join(work, 'bad-midi.img')], { encoding: 'utf8' });
  const midiMessage = midiTool.stderr.trim().replace(/^q3: /, '').replace(badMidiFile, 'bad.mid');
  await dropFile(page, 'bad.mid', midi.subarray(0, 100));
  after = await until(page, (s) => s.message.startsWith('bad.mid'));
  check(midiTool.status !== 0 && after.message === midiMessage && after.mode === 'playing' && after.title === 'demo.mid',
    'a dropped bad MIDI file shows the compiler\'s message and the song plays on', after.message);

  // A song file dropped with its MIDI file: compiled as `q3 compile` does, under the song's title.
  const demoJson = path.join(sourceRoot, 'data/demo/demo.json');
  const demoSong = JSON.parse(fs.readFileSync(demoJson, 'utf8'));
  await dropFile(page, [['demo.json', fs.readFileSync(demoJson)], ['demo.mid', midi]]);
  await until(page, (s) => s.title === 'Demo' && s.mode === 'playing');
  const demoImage = Buffer.from(await page.evaluate(() => window.q3web.songImage()), 'base64');
  const demoBanner = await page.textContent('#banner');
  check(demoImage.equals(compileImage(demoJson)) && await page.textContent('#about') === demoSong.comment &&
    expected.startsWith(demoBanner) && !demoBanner.includes('Quandelibrium'),
  'a song file dropped with its MIDI file compiles into q3 compile\'s image and plays under its title', `${demoImage.length} bytes`);
  await shot(page, 'song-file.png');

  // The WAV download: `q3 render`'s file of the song, sample for sample.
  const [download] = await Promise.all([page.waitForEvent('download', { timeout: 30000 }), page.click('#download')]);
  const downloaded = path.join(work, 'download.wav');
  await download.saveAs(downloaded);
  const rendered = path.join(work, 'demo.wav');
  const renderTool = spawnSync(q3, ['render', demoJson, '-o', rendered], { encoding: 'utf8' });
  const pageWav = fs.readFileSync(downloaded), toolWav = fs.readFileSync(rendered);
  check(renderTool.status === 0 && download.suggestedFilename() === 'demo.wav' && pageWav.equals(toolWav),
    'the downloaded WAV is q3 render\'s file, byte for byte', `${pageWav.length} bytes, q3 render's ${toolWav.length}`);

  // Loop: past the last event the song starts over; without it the song ends after its tail and
  // the page goes back to the start.
  await page.check('#loop');
  if ((await pageState(page)).mode !== 'playing') await page.click('#play');
  await setRange('seek', 5);
  const looped = await until(page, (s) => s.seconds < 2 && s.mode === 'playing', 8000);
  await page.uncheck('#loop');
  await setRange('seek', 6);
  const ended = await until(page, (s) => s.mode === 'stopped' && s.level === 0, 12000);
  check(looped.seconds < 2 && looped.mode === 'playing' && ended.mode === 'stopped' && ended.level === 0 &&
    (await page.textContent('#position')).startsWith('0:00 /'),
  'with Loop the song starts over at its end; without, it ends and the page goes back to the start',
  `looped to ${looped.seconds.toFixed(2)} s, then ${ended.mode}`);

  // A song file without its MIDI file: the missing file named; the song stays.
  await page.click('#play');
  await until(page, (s) => s.mode === 'playing');
  await dropFile(page, 'demo.json', fs.readFileSync(demoJson));
  after = await until(page, (s) => s.message !== '' && !s.message.startsWith('compiling'));
  check(after.message.startsWith('demo.mid: not among the files given') && after.mode === 'playing' && after.title === 'Demo',
    'a song file without its MIDI file names the missing file; the song plays on', after.message);

  // A folder picked: the song file finds its MIDI and patch files in it.
  const folder = path.join(work, 'quandelibrium');
  fs.mkdirSync(path.join(folder, 'patches'), { recursive: true });
  for (const name of ['quandelibrium.json', 'quandelibrium.mid', 'patches/quandelibrium.json'])
    fs.copyFileSync(path.join(sourceRoot, 'data', name), path.join(folder, name));
  await page.setInputFiles('#folder', folder);
  await until(page, (s) => s.title === 'Quandelibrium' && s.mode === 'playing', 20000);
  const folderImage = Buffer.from(await page.evaluate(() => window.q3web.songImage()), 'base64');
  check(folderImage.equals(compileImage(path.join(folder, 'quandelibrium.json'))),
    'a picked folder\'s song file compiles with its patch file into q3 compile\'s image', `${folderImage.length} bytes`);

  // A 4-MiB MIDI file compiles while the page goes on running; its warnings are in plain words.
  const big = bigMidi(4 << 20);
  await page.evaluate(() => {
    window.ticks = [];
    window.ticker = setInterval(() => window.ticks.push(performance.now()), 10);
  });
  const dropped = await dropFile(page, 'big.mid', big);
  const bigPlays = await until(page, (s) => s.title === 'big.mid' && s.mode === 'playing', 60000);
  const timing = await page.evaluate((from) => {
    clearInterval(window.ticker);
    const ticks = [from, ...window.ticks.filter((t) => t > from), performance.now()];
    let longest = 0;
    for (let i = 1; i < ticks.length; ++i) longest = Math.max(longest, ticks[i] - ticks[i - 1]);
    return { longest, total: ticks[ticks.length - 1] - from };
  }, dropped);
  const notes = await page.textContent('#notes');
  check(bigPlays.mode === 'playing' && timing.longest < timing.total / 3,
    'a 4-MiB MIDI file compiles while the page runs on',
    `${big.length} bytes; longest pause of the page ${timing.longest.toFixed(0)} ms in the ${timing.total.toFixed(0)} ms to playing`);
  check(/brightness \(controller 74\) changes are not played/.test(notes) && !notes.includes('mapping carries'),
    'the compiler\'s warnings are in plain words', notes);

  // Rates the player cannot run at: a 192 kHz device (the context asked for 192000 Hz stands for
  // one) plays at 48000 Hz; a rate that is no rate is said so, and Play plays at the device's.
  for (const [asked, expectedRate, said] of [['192000', 48000, 'the sample rate 192000 Hz lies outside 8000 to 96468 Hz: playing at 48000 Hz'], ['-1', 0, '?rate=-1 is not a sample rate']]) {
    await page.goto(`${url}?rate=${asked}`);
    await page.waitForSelector('body[data-ready="1"]', { timeout: 15000 });
    await page.click('#play');
    const state = await until(page, (s) => s.mode === 'playing' && s.level > 0);
    check(state.mode === 'playing' && state.level > 0 && (expectedRate === 0 || state.rate === expectedRate) && state.message.includes(said),
      `?rate=${asked}: Play plays at ${state.rate} Hz`, state.message);
  }

  check(consoleErrors.length === 0, 'no console error', consoleErrors.join(' | '));
} finally {
  await browser.close();
  server.close();
  fs.rmSync(work, { recursive: true, force: true });
}
console.log(`${failures ? 'FAILED' : 'passed'} in ${((Date.now() - started) / 1000).toFixed(1)} s`);
process.exit(failures ? 1 : 0);
