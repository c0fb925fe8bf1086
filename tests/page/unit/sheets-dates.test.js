// The chronology's date reader and writer, the graduation's choice of unit and step,
// and the lanes of periods: pure functions, checked against worked cases.
import { test } from 'node:test';
import assert from 'node:assert/strict';

const { _tlNum, _tlToDate, _tlNice, _tlFmt, _tlPal, _tlTickList, _tlLanes, _tlSortEvents } = await import('../../../page/sheets/dates.js');

const close = (a, b, what) => assert.ok(a === b || (a != null && b != null && Math.abs(a - b) < 5e-6), `${what}: ${a} ≠ ${b}`);

test('reader and writer: every form, century rule, unbounded day and month, plain numbers', () => {
  // text, decimal year, written back
  for (const [text, val, back] of [
    ['12/03/2050', 2050.19624, '12/03/2050'], ['12.03.2050', 2050.19624, '12/03/2050'], ['12/03-2050', 2050.19624, '12/03/2050'],
    ['2050-03-12', 2050.19624, '12/03/2050'], ['2050/3/12', 2050.19624, '12/03/2050'],
    ['1/1/49', 2049, '01/01/2049'], ['01/01/0049', 2049, '01/01/2049'],
    ['1/1/50', 1950, '01/01/1950'], ['01/01/050', 1950, '01/01/1950'], ['31/12/99', 1999 + 11 / 12 + 30 / 372, '31/12/1999'],
    ['2050-3', 2050.16667, '01/03/2050'], ['3/2050', 2050.16667, '01/03/2050'],
    ['13/2050', 2051, '01/01/2051'], ['31/13/2020', 2021.08065, '31/01/2021'], ['0/0/2020', 2020 - 1 / 12 - 1 / 372, '31/11/2019'],
    ['2050', 2050, '01/01/2050'], ['1850-1860', 1850, '01/01/1850'], ['2050-03-12T10:00', 2050, '01/01/2050'],
    ['12 mars 2050', 12, '12'], ['1-2-3', 1, '1'], ['Jour 3', 3, '3'], ['J-3', -3, '-3'], ['-500', -500, '-500'],
    ['1,5', 1.5, '2'], ['  800  ', 800, '01/01/800'], ['an 2.25', 2.25, '2'],
  ]) {
    close(_tlNum(text), val, text);
    assert.equal(_tlToDate(_tlNum(text)), back, text);
  }
  for (const none of ['', '   ', 'sans date', null, undefined]) assert.equal(_tlNum(none), null, String(none));
  assert.equal(_tlNum(42), 42, 'a number reads as its text');
});

test('writer: halves up, empty for no value, clamps of month and day', () => {
  for (const [v, t] of [[2.5, '3'], [-2.5, '-2'], [-0.4, '0'], [99.4, '99'], [0, '0'], [null, ''], [undefined, ''], [NaN, ''], ['12', ''],
    [2050.9999999, '31/12/2050'], [100, '01/01/100']]) {
    assert.equal(_tlToDate(v), t, String(v));
  }
});

test('years 100 to 9999: every day written reads back to the same day', () => {
  for (const y of [100, 999, 1850, 2050, 9999]) {
    for (let m = 1; m <= 12; m++) {
      for (let d = 1; d <= 31; d++) {
        const v = y + (m - 1) / 12 + (d - 1) / 372;
        const t = _tlToDate(v);
        close(_tlNum(t), v, t);
        assert.equal(_tlToDate(_tlNum(t)), t);
      }
    }
  }
});

test('years from 10000 on: the written text reads back to the same value, and is stable', () => {
  for (const v of [10000, 10000.5, 12345.678, 99999.99, 250000.01, 1e7 + 0.3]) {
    const t = _tlToDate(v);
    const back = _tlNum(t);
    assert.ok(Math.abs(back - v) <= 1 / 372 + 1e-9, `${v} → ${t} → ${back}`);
    assert.equal(_tlToDate(back), t, `${t} is written again as itself`);
    assert.equal(_tlNum(_tlToDate(back)), back);
  }
  assert.equal(_tlToDate(10000), '10000');
});

test('date order: numeric starts ascending, then the others by text, stable', () => {
  const ev = (id, start) => ({ id, start });
  const sorted = _tlSortEvents([ev('a', 'plus tard'), ev('b', '2050'), ev('c', ''), ev('d', 'Jour 3'), ev('e', '2050'),
    ev('f', 'avant'), ev('g', '01/01/1990'), { id: 'h' }]).map((e) => e.id);
  assert.deepEqual(sorted, ['d', 'g', 'b', 'e', 'c', 'h', 'f', 'a']);
});

test('round steps, year labels and palette', () => {
  for (const [range, count, step] of [[0, 5, 1], [-3, 5, 1], [11, 12, 1], [10, 6, 2], [100, 12, 10], [1000, 12, 100], [3, 12, 0.2], [70, 12, 5], [30, 12, 2]]) {
    close(_tlNice(range, count), step, `${range}/${count}`);
  }
  for (const [n, t] of [[2050, '2050'], [2050.0000004, '2050'], [2050.25, '2050.3'], [-3.04, '-3.0'], [0.5, '0.5']]) assert.equal(_tlFmt(n), t, String(n));
  assert.deepEqual([0, 1, 5, 6, 13, -1, -7].map(_tlPal), ['#c4f542', '#7bb241', '#e0a13d', '#c4f542', '#7bb241', '#e0a13d', '#e0a13d']);
});

test('graduation: unit and step follow the drawn width and the zoom', () => {
  const at = (lo, hi, zoom, vw = 900) => _tlTickList(lo, hi, vw, zoom);
  const labels = (g) => g.ticks.map((t) => t.label);

  // A single point on the first of January: thirteen months, both Januaries with their year.
  let g = at(2050, 2051, 1);
  assert.deepEqual([g.unit, g.step], ['month', 1]);
  assert.deepEqual(labels(g), ['jan 2050', 'fév', 'mar', 'avr', 'mai', 'juin', 'juil', 'août', 'sep', 'oct', 'nov', 'déc', 'jan 2051']);
  // A point on 12/03/2050: April 2050 to March 2051.
  const lo = _tlNum('12/03/2050');
  g = at(lo, lo + 1, 1);
  assert.equal(g.ticks.length, 12);
  assert.deepEqual([labels(g)[0], labels(g)[9], labels(g)[11]], ['avr', 'jan 2051', 'mar']);

  for (const [lo2, hi2, zoom, unit, step, first] of [
    [2000, 2010, 1, 'month', 6, ['jan 2000', 'juil', 'jan 2001']],
    [2000, 2011, 1, 'year', 1, ['2000', '2001', '2002']],
    [2000, 2001, 0.5, 'month', 2, ['jan 2000', 'mar', 'mai']],
    [2000, 2010, 0.5, 'year', 2, ['2000', '2002', '2004']],
    [1, 3, 1, 'month', 2, ['jan 1', 'mar', 'mai']],
    [2000, 2001, 40, 'day', 1, ['1/1', '2/1', '3/1']],
    [-500, 500, 1, 'year', 100, ['-500', '-400', '-300']],
  ]) {
    g = at(lo2, hi2, zoom);
    assert.deepEqual([g.unit, g.step, labels(g).slice(0, 3)], [unit, step, first], `${lo2}..${hi2} ×${zoom}`);
  }
  // Days 1 to 30 of each month at zoom 40; day 31 never carries a tick.
  g = at(2000, 2001, 40);
  assert.deepEqual(g.ticks.filter((t) => t.v < 2000 + 1 / 12).map((t) => t.label), Array.from({ length: 30 }, (_, i) => `${i + 1}/1`));
  assert.ok(!labels(g).some((l) => l.startsWith('31/')));
  assert.equal(labels(g).at(-1), '1/1', 'the next first of January closes the year');
  // Tick counts are bounded whatever the span or the zoom.
  assert.ok(at(0, 1e6, 40, 3000).ticks.length <= 1300);
  assert.ok(at(2000, 2000.0001, 40, 3000).ticks.length <= 30);
});

test('lanes: touching periods never share, a gap reuses, twelve lanes at most', () => {
  const p = (left, right) => ({ left, right });
  assert.deepEqual(_tlLanes([p(0, 50), p(50, 100), p(50.0002, 60)]), { lanes: [0, 1, 0], count: 2 });
  assert.deepEqual(_tlLanes([p(0, 10), p(10.00005, 20)]).lanes, [0, 1], 'within 0.0001 counts as touching');
  assert.deepEqual(_tlLanes([p(0, 10), p(20, 30), p(25, 40), p(35, 50)]).lanes, [0, 0, 1, 0]);
  // Fourteen overlapping periods that all end at the same place: lanes 0 to 11, then lane 0 twice.
  const many = Array.from({ length: 14 }, (_, i) => p(i, 100));
  assert.deepEqual(_tlLanes(many), { lanes: [0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 0, 0], count: 12 });
  // Full: the lane that frees first takes the next, lowest index among equals.
  const full = Array.from({ length: 12 }, (_, i) => p(i, 100 - i)).concat([p(20, 30)]);
  assert.equal(_tlLanes(full).lanes[12], 11);
  assert.deepEqual(_tlLanes([]), { lanes: [], count: 0 });
});
