// A double of the host's bridge for page tests: an in-memory folder tree that
// survives reloads of the tab (session storage), a folder picker that answers what
// the test sets, and a log of every call. `files` maps paths to texts; `storage`
// seeds local storage once, on the first load.
export async function withBridge(page, { files = {}, dirs = [], pick = null, storage = {} } = {}) {
  await page.addInitScript(({ files, dirs, pick, storage }) => {
    let st = JSON.parse(sessionStorage.getItem('__fs') || 'null');
    if (!st) {
      st = { files, dirs, pick, failWrites: 0, log: [] };
      for (const [k, v] of Object.entries(storage)) localStorage.setItem(k, typeof v === 'string' ? v : JSON.stringify(v));
    }
    const keep = () => sessionStorage.setItem('__fs', JSON.stringify(st));
    keep();
    const parent = (p) => p.slice(0, p.lastIndexOf('/'));
    const base = (p) => p.slice(p.lastIndexOf('/') + 1);
    const log = (...a) => { st.log.push(a); keep(); };
    window.__fs = st;
    window.__fsKeep = keep;
    window.__BRIDGE__ = {
      dialog: { open: async (o) => { log('open', o); return st.pick; } },
      fs: {
        exists: async (p) => { log('exists', p); return p in st.files || st.dirs.includes(p); },
        readDir: async (p) => {
          log('readDir', p);
          if (!st.dirs.includes(p)) throw 'failed to read folder ' + p + ': No such file or directory';
          return [
            ...Object.keys(st.files).filter((f) => parent(f) === p).map((f) => ({ name: base(f), isDirectory: false, isFile: true, isSymlink: false })),
            ...st.dirs.filter((d) => parent(d) === p).map((d) => ({ name: base(d), isDirectory: true, isFile: false, isSymlink: false })),
          ];
        },
        readTextFile: async (p) => {
          log('read', p);
          if (!(p in st.files)) throw 'failed to read ' + p + ': No such file or directory';
          return st.files[p];
        },
        writeTextFile: async (p, text) => {
          if (st.failWrites > 0) { st.failWrites--; log('write-failed', p); throw 'failed to write ' + p + ': No space left on device'; }
          st.files[p] = String(text);
          log('write', p);
        },
      },
    };
  }, { files, dirs, pick, storage });
}


/** The double's state: files, folders, pick and the call log. */
export const fsState = (page) => page.evaluate(() => window.__fs);

// A smaller double: one project file in the linked folder `dir`, kept across reloads;
// every write is timed in `__fs.writes`.
export async function withFolderFile(page, { file, text, dir }) {
  await page.addInitScript(({ file, text, DIR }) => {
    let st = JSON.parse(sessionStorage.getItem('__fs') || 'null');
    if (!st) {
      st = { files: { [file]: text }, writes: [] };
      localStorage.setItem('zemq:folderpath', DIR);
      localStorage.setItem('zemq:dsWelcomed', '1');
    }
    const keep = () => sessionStorage.setItem('__fs', JSON.stringify(st));
    keep();
    window.__fs = st;
    const base = (p) => p.slice(p.lastIndexOf('/') + 1);
    window.__BRIDGE__ = {
      dialog: { open: async () => DIR },
      fs: {
        exists: async (p) => p in st.files || p === DIR,
        readDir: async () => Object.keys(st.files).map((f) => ({ name: base(f), isDirectory: false, isFile: true, isSymlink: false })),
        readTextFile: async (p) => { if (!(p in st.files)) throw 'absent'; return st.files[p]; },
        writeTextFile: async (p, t) => { st.files[p] = String(t); st.writes.push([p, Date.now()]); keep(); },
      },
    };
  }, { file, text, DIR: dir });
}
