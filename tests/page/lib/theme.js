// The theme's wells and tokens as the preferences panel shows them.
export const tok = (page, name) => page.evaluate((n) => getComputedStyle(document.body).getPropertyValue(n).trim(), name);
export const setWell = (page, key, value) => page.evaluate(([k, val]) => {
  const el = document.querySelector(`#tlabGrid input[data-key="${k}"]`);
  el.value = val;
  el.dispatchEvent(new Event('input', { bubbles: true }));
}, [key, value]);
export const localValue = (page, k) => page.evaluate((key) => localStorage.getItem(key), k);
