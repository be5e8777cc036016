// Instantiates the player module, in the page and in the audio worklet alike. The module is
// built without Emscripten's runtime: its few system imports (a clock for the free-running
// seeds, exit on a fatal error) are given here.

const kEnosys = 52;

function systemImports(module, memory) {
  const imports = {};
  for (const entry of WebAssembly.Module.imports(module)) {
    if (entry.kind !== 'function') continue;
    const place = imports[entry.module] || (imports[entry.module] = {});
    place[entry.name] = () => kEnosys;
  }
  const wasi = imports.wasi_snapshot_preview1 || {};
  if (wasi.clock_time_get) {
    // Nanoseconds since the epoch, from whichever clock this scope has.
    wasi.clock_time_get = (id, precision, out) => {
      const now = typeof performance !== 'undefined' ? performance.timeOrigin + performance.now() : Date.now();
      new DataView(memory.buffer).setBigUint64(out, BigInt(Math.round(now * 1e6)), true);
      return 0;
    };
  }
  if (wasi.proc_exit) {
    wasi.proc_exit = (code) => {
      throw new Error(`the player module stopped with code ${code}`);
    };
  }
  return imports;
}

// `bytes`: the module file. Returns its exports with the memory they work in.
export async function instantiateQ3(bytes) {
  const module = await WebAssembly.compile(bytes);
  const memory = { buffer: null };
  const instance = await WebAssembly.instantiate(module, systemImports(module, memory));
  const q3 = instance.exports;
  memory.buffer = q3.memory.buffer;  // fixed: the module never grows its memory
  if (q3._initialize) q3._initialize();
  return q3;
}
