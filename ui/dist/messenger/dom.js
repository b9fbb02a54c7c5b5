// @ts-check
// Small builders of DOM nodes. The page has no templates and no markup strings: every text, whether
// from the translation table, the service or the user, enters the document as a text node or an
// attribute value and is never parsed as markup. Each builder returns a new, unattached element.
// Nothing here runs at import.

const productName = 'Вирк';

/**
 * Attributes of a built element: `class`, `value` and `checked` set the properties, `on` maps event
 * names to listeners, and any other name becomes an attribute (true as an empty one). Undefined, null
 * and false are left out.
 * @typedef {Record<string, unknown>} Attributes
 */

/**
 * A child of a built element: a node, a text (anything else is converted to one), a nested list, or
 * nothing (undefined, null, false).
 * @typedef {unknown} Child
 */

/**
 * @param {ParentNode} parent
 * @param {readonly Child[]} children
 */
function appendChildren(parent, children) {
  for (const child of children) {
    if (Array.isArray(child)) appendChildren(parent, child);
    else if (child === undefined || child === null || child === false) continue;
    else if (child instanceof Node) parent.append(child);
    else parent.append(document.createTextNode(String(child)));
  }
}

/**
 * @template {keyof HTMLElementTagNameMap} K
 * @param {K} tag
 * @param {Attributes | null} [attributes]
 * @param {...Child} children
 * @returns {HTMLElementTagNameMap[K]}
 */
export function element(tag, attributes = {}, ...children) {
  const node = document.createElement(tag);
  // The form controls' properties, set on whatever element was asked for.
  const control = /** @type {HTMLElement & { value?: unknown, checked?: boolean }} */ (node);
  for (const [name, value] of Object.entries(attributes ?? {})) {
    if (value === undefined || value === null || value === false) continue;
    if (name === 'class') node.className = /** @type {string} */ (value);
    else if (name === 'on') {
      for (const [event, listener] of Object.entries(/** @type {Record<string, unknown>} */ (value))) {
        if (typeof listener === 'function') node.addEventListener(event, /** @type {EventListener} */ (listener));
      }
    } else if (name === 'value') control.value = value;
    else if (name === 'checked') control.checked = Boolean(value);
    else node.setAttribute(name, value === true ? '' : String(value));
  }
  appendChildren(node, children);
  return node;
}

/**
 * A button named by its label; `caption`, when given, is shown instead of the label.
 * @param {string} label
 * @param {((event: Event) => unknown) | null | undefined} listener
 * @param {Attributes | null} [attributes]
 * @returns {HTMLButtonElement}
 */
export function button(label, listener, attributes = {}) {
  const { caption, ...rest } = attributes ?? {};
  const node = element('button', {
    type: 'button',
    'aria-label': label,
    ...rest,
    on: listener ? { click: listener } : undefined,
  });
  appendChildren(node, [caption !== undefined ? caption : label]);
  return node;
}

/**
 * @param {string} name
 * @returns {HTMLSpanElement}
 */
export function icon(name, symbol = '') {
  return element('span', { class: `icon-${name}`, 'aria-hidden': 'true' }, symbol);
}

/**
 * @param {string} text
 * @returns {HTMLParagraphElement}
 */
export function status(text, error = false, inline = false) {
  const classes = ['status'];
  if (error) classes.push('error');
  if (inline) classes.push('inline');
  return element('p', { class: classes.join(' '), role: error ? 'alert' : 'status' }, text);
}

/**
 * @param {string} caption
 * @param {Child} control
 * @returns {HTMLLabelElement}
 */
export function field(caption, control) {
  return element('label', { class: 'field' }, element('span', {}, caption), control);
}

// The browser never submits: the form's current entries (named, enabled controls; a checked checkbox
// gives "on", an unchecked one nothing) go to the action as a plain object, later names replacing
// earlier ones.
/**
 * @param {(entries: Record<string, FormDataEntryValue>, node: HTMLFormElement) => unknown} action
 * @param {...Child} children
 * @returns {HTMLFormElement}
 */
export function form(action, ...children) {
  const node = element('form', { class: 'field-list' }, ...children);
  node.addEventListener('submit', (event) => {
    event.preventDefault();
    action(Object.fromEntries(new FormData(node).entries()), node);
  });
  return node;
}

export function brand(compact = false) {
  return element(
    'span',
    { class: compact ? 'rail-brand' : 'brand' },
    element('img', { class: 'brand-image', src: './brand.png', alt: '', width: 42, height: 42 }),
    element('span', { class: compact ? '' : 'brand-title' }, productName),
  );
}

/** @param {unknown} name */
function initials(name) {
  const words = String(name ?? '').trim().split(/\s+/).filter(Boolean).slice(0, 2);
  // Every word has a first code point: empty ones were filtered out.
  return words.map((word) => String.fromCodePoint(/** @type {number} */ (word.codePointAt(0)))).join('').toLocaleUpperCase();
}

// Avatars are shown only from blob URLs that the page made itself; any other URL is ignored.
/**
 * @param {unknown} name
 * @param {unknown} url
 * @param {string | null} [sizeClass]
 * @returns {HTMLSpanElement}
 */
export function avatar(name, url, sizeClass = '') {
  const letters = initials(name) || '•';
  const node = element('span', { class: `avatar ${sizeClass ?? ''}`, 'aria-hidden': 'true' }, letters);
  if (typeof url === 'string' && url.startsWith('blob:')) {
    const image = element('img', { src: url, alt: '', loading: 'lazy' });
    image.addEventListener('error', () => node.replaceChildren(letters), { once: true });
    node.replaceChildren(image);
  }
  return node;
}
