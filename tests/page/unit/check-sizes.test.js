// The size check finds long functions in both languages and is not fooled by braces in text.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { cxxFunctions, jsFunctions, checkFile } from '../../../scripts/check-sizes.mjs';

const body = (n) => Array.from({ length: n }, (_, i) => `  x += ${i};`).join('\n');

test('C++: functions, lambdas and constructors are measured; control blocks, strings and comments are not', () => {
  const src = [
    'namespace a {',                              // 1
    'int f(int x) const noexcept {',             // 2
    '  if (x) { x++; }',                          // 3
    '  for (int i = 0; i < 3; ++i) { x--; }',    // 4
    '  auto l = [&](int y) -> int {',            // 5
    '    const char* s = "}{"; // }',             // 6
    '    return y; /* { */',                      // 7
    '  };',                                       // 8
    '  auto r = R"x(})x";',                       // 9
    '  return x + \'}\';',                        // 10
    '}',                                          // 11
    'struct S { S() : a(1), b{2} {',              // 12
    '} int a, b; };',                             // 13
    '}',
  ].join('\n');
  assert.deepEqual(cxxFunctions(src).map((f) => [f.name, f.line, f.lines]),
    [['f', 2, 10], ['(lambda)', 5, 4], ['S', 12, 2]]);
});

test('JS: declarations, arrows and methods are measured by their own lines', () => {
  const src = `export function a() {\n${body(3)}\n}\nconst b = () => {\n  return { c() { return 1; } };\n};\n`;
  assert.deepEqual(jsFunctions(src).map((f) => [f.name, f.line, f.lines]), [['a', 1, 5], ['b', 6, 3], ['c', 7, 1]]);
});

test('limits: a long function outside tests, a long file anywhere, thread_local in the service', () => {
  const long = `function big() {\n${body(100)}\n}\n`;
  const cases = [
    ['page/x.js', long, /big is 102 lines/],
    ['tests/page/x.spec.js', long, null],
    ['service/src/x.cpp', `void g() {\n${body(100)}\n}\n`, /g is 102 lines/],
    ['service/src/y.cpp', 'thread_local int n;\n', /thread_local/],
    ['service/src/z.cpp', '// thread_local in a comment\n', null],
    ['tests/x.test.js', `${'//\n'.repeat(801)}`, /801 lines/],
  ];
  for (const [path, src, want] of cases) {
    const got = checkFile(path, src).join('\n');
    if (want) assert.match(got, want, path); else assert.equal(got, '', path);
  }
});
