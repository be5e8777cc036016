// The web player in the system's Chromium, headless: the page loads without a console error and
// shows the console player's banner; the module's renders equal `q3 render`'s sample for sample;
// Play sounds like the render for five seconds without stalling; a dropped bad image gets the
// validator's message and stops the sound; a dropped MIDI file is compiled in the page into the
// image `q3 compile` makes, and plays.
// Usage: node browser-test.mjs SITE_DIR Q3 Q3PLAYER SONG_IMAGE [CHROMIUM]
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
function render(seconds, rate) {
  const out = path.join(work, `render-${rate}.wav`);
  const length = seconds === null ? [] : ['--seconds', String(seconds)];
  const result = spawnSync(q3, ['render', '--format', 'f32', ...length, '--rate', String(rate), '-o', out]);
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

// Drops a file with these bytes on the page's drop zone.
async function dropFile(page, name, bytes) {
  await page.evaluate(({ name, data }) => {
    const transfer = new DataTransfer();
    transfer.items.add(new File([Uint8Array.from(atob(data), (c) => c.charCodeAt(0))], name));
    document.getElementById('drop').dispatchEvent(new DragEvent('drop', { dataTransfer: transfer, bubbles: true, cancelable: true }));
  }, { name, data: Buffer.from(bytes).toString('base64') });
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

  // The module's render of the embedded song, pulled in render quanta, against the native one:
  // the first 20 s at 44100 Hz, and the first 60 s at 8000 Hz (where the speech resonators'
  // cosines take the arguments on which the C libraries' cosf disagree).
  for (const [seconds, rate] of [[20, 44100], [60, 8000]]) {
    const reference = new Uint32Array(render(seconds, rate).buffer);
    const length = reference.length / 2 / rate;
    const result = await page.evaluate(({ length, rate }) => window.q3web.renderEmbedded(length, rate), { length, rate });
    const bytes = Buffer.from(result.base64, 'base64');
    const module = new Uint32Array(bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.length));
    let differing = 0, first = -1;
    for (let i = 0; i < Math.max(module.length, reference.length); ++i)
      if (module[i] !== reference[i]) { if (first < 0) first = i; ++differing; }
    check(module.length === reference.length && differing === 0,
      `the module's render equals q3 render's (${length.toFixed(2)} s at ${rate} Hz)`,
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
  check(await page.textContent('#play') === 'Stop' && Date.now() - clicked < 15000, 'the button says Stop while playing');

  // A bad image: the validator's message, as the toolbox words it, and silence.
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
  const after = await page.evaluate(() => ({ playing: window.q3web.playing(), level: window.q3web.level() }));
  check(!after.playing && after.level === 0, 'nothing plays after a bad image', `level ${after.level}`);

  // A good image dropped plays.
  await dropFile(page, 'song.img', fs.readFileSync(songImage));
  await page.waitForFunction(() => window.q3web.playing() && window.q3web.level() > 0, null, { timeout: 5000 });
  check(await page.textContent('#message') === '' && await page.textContent('#song') === 'song.img', 'a dropped good image plays');

  // MIDI files: compiled in the page as `q3 compile --no-names` compiles them (the page keeps no
  // patch names), or refused with its message.
  const midiFile = path.join(sourceRoot, 'data/demo/demo.mid');
  const midi = fs.readFileSync(midiFile);
  const compiledFile = path.join(work, 'demo.img');
  const compiled = spawnSync(q3, ['compile', midiFile, '--no-names', '-o', compiledFile], { encoding: 'utf8' });
  if (compiled.status !== 0) throw new Error(`q3 compile failed: ${compiled.stderr}`);
  await page.evaluate(() => { window.q3web.previous = window.q3web.songImage(); });
  await dropFile(page, 'demo.mid', midi);
  await page.waitForFunction(() => window.q3web.songImage() !== window.q3web.previous && window.q3web.playing(), null, { timeout: 15000 });
  const pageImage = Buffer.from(await page.evaluate(() => window.q3web.songImage()), 'base64');
  check(pageImage.equals(fs.readFileSync(compiledFile)) && await page.textContent('#message') === '',
    'a dropped MIDI file is compiled into q3 compile\'s image and plays', `${pageImage.length} bytes`);
  const badMidiFile = path.join(work, 'bad.mid');
  fs.writeFileSync(badMidiFile, midi.subarray(0, 100));
  const midiTool = spawnSync(q3, ['compile', badMidiFile, '-o', path.join(work, 'bad-midi.img')], { encoding: 'utf8' });
  const midiMessage = midiTool.stderr.trim().replace(/^q3: /, '').replace(badMidiFile, 'bad.mid');
  await dropFile(page, 'bad.mid', midi.subarray(0, 100));
  await page.waitForFunction(() => document.getElementById('message').textContent !== '', null, { timeout: 5000 });
  const midiShown = await page.textContent('#message');
  check(midiTool.status !== 0 && midiShown === midiMessage && !(await page.evaluate(() => window.q3web.playing())),
    'a dropped bad MIDI file shows the compiler\'s message and stops', midiShown);

  check(consoleErrors.length === 0, 'no console error', consoleErrors.join(' | '));
} finally {
  await browser.close();
  server.close();
  fs.rmSync(work, { recursive: true, force: true });
}
console.log(`${failures ? 'FAILED' : 'passed'} in ${((Date.now() - started) / 1000).toFixed(1)} s`);
process.exit(failures ? 1 : 0);
