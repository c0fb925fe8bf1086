// Starts the real service on 127.0.0.1 with a fresh database and talks to
// it over HTTP; the database is reachable through the sqlite3 or psql CLI
// for what the API does not offer yet (memberships other than owner).
//
// VELLORA_TEST_STORE=postgres runs the same tests over PostgreSQL: a
// throwaway cluster (scripts/pg-local.sh) per test file, a fresh database
// per service. If the cluster cannot start, every test fails.
import { spawn, execFileSync } from 'node:child_process';
import { chmodSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

export const BIN = process.env.VELLORA_SERVICE_BIN || new URL('../../build/vellora-service', import.meta.url).pathname;
const SQLITE3 = process.env.SQLITE3 || 'sqlite3';
const PG_LOCAL = new URL('../../scripts/pg-local.sh', import.meta.url).pathname;
export const STORE = process.env.VELLORA_TEST_STORE === 'postgres' ? 'postgres' : 'sqlite';

let cluster;  // {dir, socket}
let databases = 0;

function pgCluster() {
  if (cluster) return cluster;
  const dir = mkdtempSync(join(tmpdir(), 'vellora-pg-'));
  chmodSync(dir, 0o711);  // the server's own user must reach the folder inside
  const socket = join(dir, 'pg');
  process.once('exit', () => {
    try { execFileSync('bash', [PG_LOCAL, 'stop', socket, 'immediate'], { stdio: 'ignore' }); } catch { /* gone */ }
    rmSync(dir, { recursive: true, force: true });
  });
  // A test process killed outright (a timeout) runs no exit handler: a watcher stops the cluster then.
  spawn('bash', ['-c', 'while kill -0 "$1" 2>/dev/null; do sleep 2; done; bash "$2" stop "$3" immediate; rm -rf "$4"',
    'watch', String(process.pid), PG_LOCAL, socket, dir], { detached: true, stdio: 'ignore' }).unref();
  try {
    execFileSync('bash', [PG_LOCAL, 'start', socket, '-'], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });
  } catch (e) {
    throw new Error('PostgreSQL did not start: ' + (e.stderr || e.message));
  }
  cluster = { dir, socket };
  return cluster;
}

// Stops the test cluster at once (as a crash would) and starts it again.
export function restartPgCluster() {
  const c = pgCluster();
  execFileSync('bash', [PG_LOCAL, 'stop', c.socket, 'immediate'], { stdio: 'ignore' });
  execFileSync('bash', [PG_LOCAL, 'start', c.socket, '-'], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });
}

export function psql(database, query) {
  const c = pgCluster();
  return execFileSync('psql', ['-h', c.socket, '-p', '5432', '-U', 'postgres', '-d', database, '-XAtq',
    '-v', 'ON_ERROR_STOP=1', '-c', query], { encoding: 'utf8' }).trim();
}

// A fresh PostgreSQL database of the test cluster: its --db address.
export function freshPgDatabase() {
  const c = pgCluster();
  const name = `svc_${process.pid}_${++databases}`;
  psql('postgres', `CREATE DATABASE ${name}`);
  return { name, address: `postgresql://postgres@/${name}?host=${c.socket}&port=5432` };
}

// `appUrl` is the address e-mailed links start with; `page` a page file served at /app/;
// `db` another service's database, to run a second instance over it; `args` and `env`
// further flags and environment of the service.
export async function startService({ admin, appUrl, page, db, args, env } = {}) {
  const dir = mkdtempSync(join(tmpdir(), 'vellora-svc-'));
  const svc = { dir, outbox: join(dir, 'outbox'), admin, appUrl, page, extraArgs: args || [], env };
  if (db) {
    Object.assign(svc, { db: db.db, pgName: db.pgName });
  } else if (STORE === 'postgres') {
    const d = freshPgDatabase();
    Object.assign(svc, { db: d.address, pgName: d.name });
  } else {
    svc.db = join(dir, 'service.db');
  }
  await launch(svc);
  return svc;
}

async function launch(svc, port = 0) {
  const args = ['--port', String(port), '--db', svc.db, '--outbox', svc.outbox];
  if (svc.appUrl !== null) args.push('--app-url', svc.appUrl || 'http://app.test/');
  if (svc.admin) args.push('--admin', svc.admin);
  if (svc.page) args.push('--page', svc.page);
  args.push(...(svc.extraArgs || []));
  const proc = spawn(BIN, args, { stdio: ['ignore', 'pipe', 'pipe'], env: { ...process.env, ...(svc.env || {}) } });
  svc.proc = proc;
  svc.sent = undefined;
  const kill = proc.kill.bind(proc);
  proc.kill = (sig = 'SIGTERM') => { svc.sent = sig; return kill(sig); };
  svc.exited = new Promise((r) => proc.once('exit', (code, signal) => r({ code, signal })));
  svc.log = '';
  proc.stderr.on('data', (d) => { svc.log += d; });
  const url = await new Promise((resolve, reject) => {
    let out = '';
    // A loaded machine can take a while to recover the database after a kill.
    const timer = setTimeout(() => reject(new Error('service did not start:\n' + svc.log)), 30000);
    proc.stdout.on('data', (d) => {
      out += d;
      const m = out.match(/listening on (http:\/\/127\.0\.0\.1:\d+)/);
      if (m) { clearTimeout(timer); resolve(m[1]); }
    });
    proc.on('exit', (code) => { clearTimeout(timer); reject(new Error(`service exited ${code}:\n${svc.log}`)); });
  });
  svc.base = url;
  svc.api = url + '/api';
}

// What a sanitizer build prints when it finds a fault (the service goes on
// after some of them, so its exit status alone does not tell).
const SANITIZER_REPORT = /ERROR: (AddressSanitizer|LeakSanitizer)|SUMMARY: \w+Sanitizer|runtime error: /;

// A service stopped with SIGTERM or SIGINT (or that ended by itself) must
// end in exit status 0, and with no sanitizer report in its log; one killed
// with another signal on purpose (a kill -9) is only checked for reports.
export async function stopService(svc, signal = 'SIGTERM') {
  if (!svc?.proc) return;
  // A signal the test sent itself may not have taken effect yet.
  const prior = svc.sent;
  const asked = svc.proc.exitCode === null && svc.proc.signalCode === null && prior === undefined;
  if (asked) svc.proc.kill(signal);
  let timer;
  const late = new Promise((r) => { timer = setTimeout(r, 30000, 'late'); });
  const end = await Promise.race([svc.exited, late]);
  clearTimeout(timer);
  if (end === 'late') {
    svc.proc.kill('SIGKILL');
    await svc.exited;
    throw new Error(`the service did not stop within 30 s of ${signal}:\n${svc.log.slice(-4000)}`);
  }
  const report = svc.log.match(SANITIZER_REPORT);
  if (report) {
    const at = Math.max(0, report.index - 200);
    throw new Error('the service printed a sanitizer report:\n' + svc.log.slice(at, at + 8000));
  }
  const sent = prior ?? svc.sent;
  const orderly = sent === undefined || sent === 'SIGTERM' || sent === 'SIGINT';
  if (orderly && (end.code !== 0 || end.signal !== null))
    throw new Error(`the service ended with ${end.signal ?? 'status ' + end.code} at its stop:\n${svc.log.slice(-4000)}`);
}

// `samePort`: back on the address it had, as after an outage (pages keep that address).
export async function restartService(svc, { samePort = false } = {}) {
  await stopService(svc);
  await launch(svc, samePort ? Number(new URL(svc.base).port) : 0);
}

// The service down until `startAgain`: its port stays the one pages know.
export const stopForOutage = (svc) => stopService(svc);
export const startAgain = (svc) => launch(svc, Number(new URL(svc.base).port));

// One request; `body` is sent as JSON unless `raw` (a string) is given.
export async function call(svc, method, path, { token, body, raw, headers = {} } = {}) {
  const h = { 'Content-Type': 'application/json', ...headers };
  if (token) h.Authorization = 'Bearer ' + token;
  let res;
  try {
    res = await fetch(svc.api + path, {
      method,
      headers: h,
      body: raw !== undefined ? raw : body !== undefined ? JSON.stringify(body) : undefined,
    });
  } catch (e) {
    // fetch hides the socket's own error in `cause`; say it.
    const c = e.cause;
    const sock = c && c.socket ? ' ' + JSON.stringify(c.socket) : '';
    throw new Error(`${method} ${path}: ${e.message}${c ? ' (' + (c.code || '') + ' ' + (c.message || '') + sock + ')' : ''}` +
      (svc.log ? '\nservice log:\n' + svc.log.slice(-2000) : ''), { cause: e });
  }
  const text = await res.text();
  let json;
  try { json = text ? JSON.parse(text) : undefined; } catch { json = undefined; }
  return { status: res.status, headers: res.headers, text, json };
}

let counter = 0;
export const freshEmail = (tag = 'user') => `${tag}.${process.pid}.${++counter}@example.test`;

export async function signUp(svc, email = freshEmail(), password = 'correct horse', extra = {}) {
  const r = await call(svc, 'POST', '/auth/register', {
    body: { email, username: email, password, account_type: 'author', ...extra },
  });
  if (r.status !== 200) throw new Error(`sign-up failed ${r.status} ${r.text}`);
  return { email, password, token: r.json.token, id: r.json.user.id };
}

// The signature of the agreement the service hands out now, as a publisher's sign-up sends it.
export async function agreementOf(svc, name) {
  const r = await call(svc, 'GET', '/auth/editor-agreement');
  if (r.status !== 200 || typeof r.json.version !== 'string') throw new Error(`agreement ${r.status} ${r.text}`);
  return { version: r.json.version, name };
}

// Another session of an existing account.
export async function signIn(svc, who) {
  const r = await call(svc, 'POST', '/auth/login', { body: { email: who.email, password: who.password } });
  if (r.status !== 200) throw new Error(`sign-in failed ${r.status} ${r.text}`);
  return { ...who, token: r.json.token };
}

// Rows as lines, columns joined by "|", in either store.
export function sql(svc, query) {
  if (svc.pgName) return psql(svc.pgName, query);
  return execFileSync(SQLITE3, ['-cmd', '.timeout 10000', svc.db, query], { encoding: 'utf8' }).trim();
}

// 'ok' when the store finds itself sound after a crash of the service.
export function integrity(svc) {
  if (svc.pgName) return sql(svc, 'SELECT 1') === '1' ? 'ok' : 'unreachable';
  return sql(svc, 'PRAGMA integrity_check');
}

// Ids come from the service itself ("u_…", "p_…" hex), never from input.
export function addMember(svc, projectId, userId, role) {
  if (!/^p_[0-9a-f]+$/.test(projectId) || !/^u_[0-9a-f]+$/.test(userId)) throw new Error('bad id');
  sql(svc, `INSERT INTO members (project_id, user_id, role, created_at)
            VALUES ('${projectId}', '${userId}', '${role}', '${new Date().toISOString()}')`);
}

// The mails of the outbox, oldest first, as {file, to, subject, body, mode}.
export function mails(svc) {
  let files = [];
  try { files = readdirSync(svc.outbox).filter((f) => f.endsWith('.eml')).sort(); } catch { return []; }
  return files.map((f) => {
    const path = join(svc.outbox, f);
    const text = readFileSync(path, 'utf8');
    const [head, ...rest] = text.split('\n\n');
    const header = (k) => (head.match(new RegExp(`^${k}: (.*)$`, 'm')) || [])[1];
    return { file: f, to: header('To'), subject: header('Subject'), body: rest.join('\n\n'),
             mode: statSync(path).mode & 0o777 };
  });
}

// Waits until the outbox holds `count` mails matching `pred` (sign-in and
// reset mails are written after the answer); answers them.
export async function waitForMails(svc, pred = () => true, count = 1, ms = 10000) {
  const until = Date.now() + ms;
  for (;;) {
    const found = mails(svc).filter(pred);
    if (found.length >= count) return found;
    if (Date.now() > until) throw new Error(`${found.length} of ${count} mails after ${ms} ms`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

// The token of the link mailed to `email` under `key`, once it is written.
export async function waitForLinkToken(svc, email, key) {
  const re = new RegExp(`[?&]${key}=([0-9a-f]{64})`);
  await waitForMails(svc, (m) => m.to === email && re.test(m.body));
  return linkToken(svc, email, key);
}

// The whole link mailed to `email` under `key`, once it is written: the service may
// write a mail after its answer.
export async function waitForLink(svc, email, key) {
  await waitForLinkToken(svc, email, key);
  return linkOf(svc, email, key);
}

// The token of the last link mailed to `email` under the query key `key`.
export function linkToken(svc, email, key) {
  const re = new RegExp(`[?&]${key}=([0-9a-f]{64})`);
  const m = mails(svc).filter((x) => x.to === email && re.test(x.body)).at(-1);
  return m?.body.match(re)[1];
}

// The whole link (address and token) last mailed to `email` under the query key `key`.
export function linkOf(svc, email, key) {
  const re = new RegExp(`\\S*[?&]${key}=[0-9a-f]{64}`);
  const m = mails(svc).filter((x) => x.to === email && re.test(x.body)).at(-1);
  return m?.body.match(re)[0];
}

export const ISO_MS = /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/;

// An event stream of `who` on `svc`, read as frames; `next(pred, ms)` waits
// for a matching data frame and answers it with the wait it took.
export async function openStream(svc, who) {
  const t = await call(svc, 'POST', '/events/ticket', { token: who.token });
  if (t.status !== 200) throw new Error('no stream ticket: ' + t.status + ' ' + t.text);
  const ac = new AbortController();
  const res = await fetch(svc.api + '/events?ticket=' + encodeURIComponent(t.json.ticket), { signal: ac.signal });
  if (res.status !== 200) throw new Error('stream refused: ' + res.status);
  const s = { frames: [], waiters: [], close: () => ac.abort() };
  // Settles when the service ends the stream (or it is closed here).
  s.ended = (async () => {
    const dec = new TextDecoder();
    let buf = '';
    try {
      for await (const chunk of res.body) {
        buf += dec.decode(chunk, { stream: true });
        let i;
        while ((i = buf.indexOf('\n\n')) >= 0) {
          s.frames.push(buf.slice(0, i));
          buf = buf.slice(i + 2);
          s.waiters.forEach((w) => w());
        }
      }
    } catch { /* closed */ }
  })();
  s.next = (pred, ms = 1000) => new Promise((resolve, reject) => {
    const t0 = Date.now();
    const check = () => {
      for (const f of s.frames) {
        if (!f.startsWith('data: ')) continue;
        const ev = JSON.parse(f.slice(6));
        if (pred(ev)) {
          s.waiters = s.waiters.filter((w) => w !== check);
          clearTimeout(timer);
          resolve({ ev, ms: Date.now() - t0 });
          return;
        }
      }
    };
    const timer = setTimeout(() => {
      s.waiters = s.waiters.filter((w) => w !== check);
      reject(new Error(`no event within ${ms} ms: ${JSON.stringify(s.frames)}`));
    }, ms);
    s.waiters.push(check);
    check();
  });
  return s;
}
