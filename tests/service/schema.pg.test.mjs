// The two stores' schemas, each made by the service's own migrations: the
// same tables with the same columns, in the same order, of the same kind of
// value and the same nullability, so that a statement written once means the
// same over both. Runs over PostgreSQL only, beside a service over SQLite.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startService, stopService, sql } from './harness.mjs';

const dir = mkdtempSync(join(tmpdir(), 'vellora-schema-'));
after(() => rmSync(dir, { recursive: true, force: true }));

// Each store's words for the same kind of value.
const KIND = {
  INTEGER: 'integer', TEXT: 'text', REAL: 'real', BLOB: 'blob',
  bigint: 'integer', integer: 'integer', text: 'text', 'double precision': 'real', bytea: 'blob',
};
const kind = (type) => KIND[type] ?? `unknown type ${type}`;

// {table: ['column kind null|not null', …]} from lines "table|column|type|notnull".
function tables(lines) {
  const out = {};
  for (const line of lines.split('\n').filter(Boolean)) {
    const [table, column, type, notNull] = line.split('|');
    (out[table] ??= []).push(`${column} ${kind(type)} ${notNull === '1' ? 'not null' : 'null'}`);
  }
  return out;
}

test('SQLite and PostgreSQL hold the same tables with the same columns', async () => {
  const pg = await startService();
  const lite = await startService({ db: { db: join(dir, 'service.db') } });
  try {
    const ofPg = tables(sql(pg, `SELECT table_name, column_name, data_type, CASE is_nullable WHEN 'NO' THEN 1 ELSE 0 END
      FROM information_schema.columns WHERE table_schema = 'public' ORDER BY table_name, ordinal_position`));
    // A primary key column is never null on PostgreSQL; it is counted so on SQLite too.
    const ofLite = tables(sql(lite, `SELECT m.name, c.name, upper(c.type), c."notnull" OR c.pk > 0
      FROM sqlite_schema m JOIN pragma_table_info(m.name) c
      WHERE m.type = 'table' AND m.name NOT LIKE 'sqlite\\_%' ESCAPE '\\' ORDER BY m.name, c.cid`));
    assert.ok(Object.keys(ofLite).length > 20, 'the SQLite schema was read');
    assert.deepEqual(Object.keys(ofPg).sort(), Object.keys(ofLite).sort(), 'the same tables');
    for (const name of Object.keys(ofLite)) assert.deepEqual(ofPg[name], ofLite[name], `the columns of ${name}`);
  } finally {
    await Promise.all([stopService(pg), stopService(lite)]);
  }
});
