// The collaboration views build with the page's element builder; texts always go in as text.
import { el } from '../core/index.js';

export { el };

// Words of the service or of a user: the language switch never sweeps them.
export const ownText = (tag, text, props) => el(tag, { ...(props || {}), translate: 'no', text: String(text) });
