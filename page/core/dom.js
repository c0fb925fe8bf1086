// The page's element helpers, in one place: by id, a builder whose texts always go in
// as text, and the short form for an element with a class and a text.
// Node's test runner loads some modules without a document: `$` answers null there.

/** The element of this id, or null. */
export const $ = (id) => (typeof document === 'undefined' ? null : document.getElementById(id));

/** An element with its properties and children; `text` and texts among the children are text. */
export function el(tag, props, ...kids) {
  const e = document.createElement(tag);
  if (props) {
    for (const [k, v] of Object.entries(props)) {
      if (k === 'class') e.className = v;
      else if (k === 'style') e.style.cssText = v;
      else if (k === 'text') e.textContent = v;
      else if (k === 'title') e.title = v;
      else if (k.startsWith('on')) e.addEventListener(k.slice(2), v);
      else e.setAttribute(k, v);
    }
  }
  for (const k of kids) if (k != null) e.append(k);
  return e;
}

/** An element with a class (or none) and a text (or none). */
export function textEl(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text != null) e.textContent = text;
  return e;
}
