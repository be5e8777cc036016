// The audio thread's side of the page: the player module pulled in render quanta (play, pause,
// seek, loop, stop at the song's end), and a recorder that measures the level of what passes
// through it (for tests and measurements).
import { instantiateQ3 } from './q3-module.js';

const kStatusQuanta = 32;  // about 12 status messages a second at 44100 Hz

const preciseClock = typeof performance !== 'undefined';
const clock = preciseClock ? () => performance.now() : () => Date.now();

class PlayerProcessor extends AudioWorkletProcessor {
  constructor() {
    super();
    this.q3 = null;
    this.frames = null;       // view on the module's output buffer, made once
    this.playing = false;     // pulling the module (false when paused or stopped)
    this.loaded = false;      // the module holds a song
    this.position = 0;        // the song's frame at the next quantum
    this.endFrame = 0;        // where the song ends: its last event and the tail
    this.loopFrame = 0;       // where a loop goes back to the start: the last event
    this.loop = false;
    this.played = 0;          // frames since play
    this.quanta = 0;
    this.busyMs = 0;          // time spent rendering since play
    this.lastCall = 0;
    this.longestGapMs = 0;    // longest time between two quanta since play
    this.startFrame = -1;
    this.port.onmessage = (event) => this.receive(event.data);
  }

  async receive(message) {
    const q3 = this.q3;
    if (message.type === 'init') {
      this.q3 = await instantiateQ3(message.module);
      const pull = this.q3.q3_max_pull();
      this.frames = new Float32Array(this.q3.memory.buffer, this.q3.q3_render(0), 2 * pull);
      this.image = new Uint8Array(this.q3.memory.buffer, this.q3.q3_image_buffer(), this.q3.q3_image_capacity());
      this.port.postMessage({ type: 'ready' });
    } else if (message.type === 'play') {
      // The page checked the image at this rate before sending it.
      const embedded = message.image ? 0 : 1;
      if (message.image) this.image.set(new Uint8Array(message.image));
      const size = message.image ? message.image.byteLength : 0;
      const ok = q3.q3_start(embedded, size, sampleRate, message.startMs, 0, 0);
      this.loaded = this.playing = ok === 1;
      this.position = Math.round(message.startMs * sampleRate / 1000);
      this.endFrame = message.endFrame;
      this.loopFrame = message.loopFrame;
      this.played = 0;
      this.quanta = 0;
      this.busyMs = 0;
      this.longestGapMs = 0;
      this.lastCall = 0;
      this.startFrame = -1;
      this.port.postMessage({ type: ok ? 'playing' : 'refused' });
    } else if (message.type === 'pause') {
      this.playing = false;
      this.lastCall = 0;
    } else if (message.type === 'resume') {
      this.playing = this.loaded;
    } else if (message.type === 'seek') {
      if (this.loaded) {
        q3.q3_seek(message.ms);
        this.position = Math.round(message.ms * sampleRate / 1000);
        this.report();
      }
    } else if (message.type === 'loop') {
      this.loop = message.on;
    } else if (message.type === 'stop') {
      this.playing = this.loaded = false;
      this.position = 0;
      q3.q3_stop();
    }
  }

  report() {
    this.port.postMessage({
      type: 'status', position: this.position, played: this.played, startFrame: this.startFrame, busyMs: this.busyMs,
      longestGapMs: this.longestGapMs, preciseClock, peakLeft: this.q3.q3_peak(0), peakRight: this.q3.q3_peak(1),
    });
  }

  process(inputs, outputs) {
    if (!this.playing) return true;
    const left = outputs[0][0], right = outputs[0][1];
    const n = left.length;
    const began = clock();
    if (this.lastCall) this.longestGapMs = Math.max(this.longestGapMs, began - this.lastCall);
    this.lastCall = began;
    this.q3.q3_render(n);
    const frames = this.frames;
    for (let i = 0; i < n; ++i) {
      left[i] = frames[2 * i];
      right[i] = frames[2 * i + 1];
    }
    this.busyMs += clock() - began;
    if (this.startFrame < 0) this.startFrame = currentFrame;
    this.played += n;
    this.position += n;
    if (this.loop && this.position >= this.loopFrame) {
      // Back to the start: the song's events from the first on, its sound cut.
      this.q3.q3_seek(0);
      this.position = 0;
    } else if (!this.loop && this.position >= this.endFrame) {
      this.playing = this.loaded = false;
      this.q3.q3_stop();
      this.position = 0;
      this.port.postMessage({ type: 'ended' });
      return true;
    }
    if (++this.quanta % kStatusQuanta === 0) this.report();
    return true;
  }
}

// Passes its input through and sums its energy in blocks of `blockSize` frames, from its first
// quantum for `blocks` blocks; then posts the envelope (mean square of both channels per block)
// and the context frame it started at.
class RecorderProcessor extends AudioWorkletProcessor {
  constructor(options) {
    super();
    const { blocks, blockSize } = options.processorOptions;
    this.blockSize = blockSize;
    this.energy = new Float64Array(blocks);
    this.frame = 0;
    this.startFrame = -1;
    this.done = false;
  }

  process(inputs, outputs) {
    const input = inputs[0], output = outputs[0];
    const n = output[0].length;
    for (let c = 0; c < output.length; ++c) {
      if (input[c]) output[c].set(input[c]);
    }
    if (this.done) return true;
    if (this.startFrame < 0) this.startFrame = currentFrame;
    const capacity = this.energy.length * this.blockSize;
    for (let i = 0; i < n && this.frame < capacity; ++i, ++this.frame) {
      let sum = 0;
      for (let c = 0; c < input.length; ++c) sum += input[c][i] * input[c][i];
      this.energy[Math.floor(this.frame / this.blockSize)] += sum;
    }
    if (this.frame >= capacity) {
      this.done = true;
      for (let b = 0; b < this.energy.length; ++b) this.energy[b] /= 2 * this.blockSize;
      this.port.postMessage({ startFrame: this.startFrame, envelope: this.energy });
    }
    return true;
  }
}

registerProcessor('q3-player', PlayerProcessor);
registerProcessor('q3-recorder', RecorderProcessor);
