// What the service sends to PostgreSQL per request, counted rather than
// timed, so that the figure does not move with the machine's load: the
// statements, as a throwaway cluster logs each parse, execute and simple
// query; the round trips, as the service traces them with VELLORA_PG_TRACE
// set (a build without the trace shows "-": there each statement is one).
// Cases: a one-card change list into a 2,000-card project, a whole push of
// it changing one card, a push changing nothing (both from a page that
// names itself, then without the header), the list of 20 projects, and
// opening the project.
// Not run by CI.
//
//   node bench/round-trips/bench.mjs [--cards 2000] [--runs 5] [--show]
//   VELLORA_SERVICE_BIN=… picks another build.
//
// Both leave out what happens once per connection (each worker thread has
// its own): the connection's setup, and preparing a statement at its first
// use there, shown apart as "prepares". --show prints each case's last run.
import { readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { randomUUID } from 'node:crypto';

process.env.VELLORA_TEST_STORE = 'postgres';
const { startService, stopService, call, signUp, psql } = await import('../../tests/service/harness.mjs');

const arg = (name, dflt) => {
  const at = process.argv.indexOf(name);
  return at > 0 ? Number(process.argv[at + 1]) : dflt;
};
const CARDS = arg('--cards', 2000), RUNS = arg('--runs', 5), SHOW = process.argv.includes('--show');

// Every statement in full, without its parameters (a 5 MB text stays out).
for (const s of ['log_min_duration_statement = 0', 'log_parameter_max_length = 0', "log_line_prefix = '%p '"])
  psql('postgres', 'ALTER SYSTEM SET ' + s);
psql('postgres', 'SELECT pg_reload_conf()');

const svc = await startService({ env: { VELLORA_PG_TRACE: '1' } });
const log = join(new URLSearchParams(svc.db.split('?')[1]).get('host'), 'server.log');
const TRIP = /^vellora-service: pg round trip, (\d+) statement\(s\): (.*)$/;
const ONCE = /^\(prepare\) |^SET \(connection setup\)/;

// What `fn` made the service send: the server logs each statement before it
// answers it, and the service writes its trace before its request's line.
async function counted(fn) {
  const from = statSync(log).size, at = svc.log.length;
  await fn();
  await new Promise((resolve, reject) => {
    const done = () => {
      if (!/ (GET|PUT) \/api\/projects\S* \d{3} /.test(svc.log.slice(at))) return false;
      svc.proc.stderr.off('data', done);
      clearTimeout(timer);
      resolve();
      return true;
    };
    const timer = setTimeout(() => reject(new Error('no request line in the service log')), 30000);
    if (!done()) svc.proc.stderr.on('data', done);
  });
  const stmts = [];
  for (const line of readFileSync(log).subarray(from).toString('utf8').split('\n')) {
    const m = line.match(/^\d+ LOG:  duration: [\d.]+ ms  (parse|execute|statement)( [^:]+)?: (.*)$/);
    if (m && !/^SET lock_timeout/.test(m[3])) stmts.push({ kind: m[1], sql: m[3] });
  }
  const trips = [];
  let traced = false;
  for (const line of svc.log.slice(at).split('\n')) {
    const m = line.match(TRIP);
    if (!m) continue;
    traced = true;
    if (m[1] !== '1' || !ONCE.test(m[2])) trips.push(m[2]);
  }
  return { stmts, trips, traced };
}

function tally({ stmts, trips, traced }) {
  const run = stmts.filter((s) => s.kind !== 'parse');
  return { stmts: run.length, prepares: stmts.length - run.length, trips: traced ? trips.length : '-' };
}

async function ok(r) {
  if (r.status !== 200) throw new Error(`HTTP ${r.status} ${r.text.slice(0, 300)}`);
  return r.json;
}

const card = (i, v = 0) => ({
  id: 'c_' + i, p: 'I', t: 'Chapitre ' + (i + 1), r: '', s: '[ÉCRIT]', x: '',
  full: `<p>${v} ${'a'.repeat(2400)} — « é »</p>`, hist: [], notes: [], shared: false,
});
const KEYS = ['json_data', 'notes', 'montages', 'characters', 'objects', 'timeline', 'type', 'meta', 'editor_access'];

const owner = await signUp(svc);
const lister = await signUp(svc);
const auth = { token: owner.token, headers: { 'X-Vellora-Page': randomUUID() } };
const made = await ok(await call(svc, 'POST', '/projects', {
  token: owner.token,
  body: { nom: 'Livre', type: 'roman', json_data: Array.from({ length: CARDS }, (_, i) => card(i)), meta: { author: 'Bench' } },
}));
const id = made.project.id;
for (let n = 0; n < 20; n++)
  await ok(await call(svc, 'POST', '/projects', { token: lister.token, body: { nom: 'P' + n, json_data: [card(0)] } }));

const doc = (await ok(await call(svc, 'GET', '/projects/' + id, auth))).project;
let rev = doc.rev, variant = 0;
const target = CARDS >> 1;
const whole = () => Object.fromEntries(KEYS.map((k) => [k, doc[k]]));
const put = (a, body) => call(svc, 'PUT', '/projects/' + id, { ...a, body });

const cases = [
  ['(a) change list, one card', async () => {
    const was = doc.json_data[target].full;
    doc.json_data[target] = card(target, ++variant);
    const change = { ...doc.json_data[target], _was: { full: was } };
    rev = (await ok(await put(auth, { delta: 1, base: rev, changes: { json_data: { put: [change] } } }))).rev;
  }],
  ['(b) whole push, one card changed', async () => {
    doc.json_data[target] = card(target, ++variant);
    rev = (await ok(await put(auth, whole()))).rev;
  }],
  ['(c) whole push, nothing changed', async () => {
    await ok(await put(auth, whole()));
  }],
  ["(b') the same without a page id", async () => {
    doc.json_data[target] = card(target, ++variant);
    rev = (await ok(await put({ token: owner.token }, whole()))).rev;
  }],
  ["(c') the same without a page id", async () => {
    await ok(await put({ token: owner.token }, whole()));
  }],
  ['(d) list of 20 projects', async () => {
    const r = await ok(await call(svc, 'GET', '/projects', { token: lister.token }));
    if (r.projects.length !== 20) throw new Error('list of ' + r.projects.length);
  }],
  ['(e) opening the project', async () => {
    rev = (await ok(await call(svc, 'GET', '/projects/' + id, auth))).project.rev;
  }],
];

console.log(`PostgreSQL per request (${CARDS}-card project; ${RUNS} runs each, min–max)`);
console.log(`${'case'.padEnd(36)} ${'round trips'.padStart(12)} ${'statements'.padStart(11)} ${'prepares'.padStart(9)}`);
try {
  for (const [name, fn] of cases) {
    const seen = [];
    let last;
    for (let i = 0; i < RUNS; i++) {
      last = await counted(fn);
      seen.push(tally(last));
    }
    const span = (k) => {
      const v = seen.map((s) => s[k]);
      if (v.includes('-')) return '-';
      const lo = Math.min(...v), hi = Math.max(...v);
      return lo === hi ? String(lo) : `${lo}–${hi}`;
    };
    console.log(`${name.padEnd(36)} ${span('trips').padStart(12)} ${span('stmts').padStart(11)} ${span('prepares').padStart(9)}`);
    if (!SHOW) continue;
    if (last.traced) for (const t of last.trips) console.log('    trip: ' + t.slice(0, 400));
    else for (const s of last.stmts) if (s.kind !== 'parse') console.log('    ' + s.sql.slice(0, 200));
  }
} finally {
  await stopService(svc);
}
