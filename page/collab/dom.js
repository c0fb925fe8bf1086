// One element builder for the collaboration views: texts always go in as text.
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

// Words of the service or of a user: the language switch never sweeps them.
export const ownText = (tag, text, props) => el(tag, { ...(props || {}), translate: 'no', text: String(text) });
