// @ts-check
// Small builders of DOM nodes. The page has no templates and no markup strings: every text, whether
// from the translation table, the service or the user, enters the document as a text node or an
// attribute value and is never parsed as markup. Each builder returns a new, unattached element.
// Nothing here runs at import.
//
// A page drawn again puts its new tree into the old one with updateChildren: elements built with a
// `key` stay attached and take the new element's attributes, listeners and children; a node a cache
// hands back through kept() stays where it is; every other node is replaced by its new drawing. So a
// render that changes little leaves the rest of the document attached, and the browser styles and lays
// out only what changed.

const productName = 'Вирк';

/**
 * Attributes of a built element: `class`, `value` and `checked` set the properties, `on` maps event
 * names to listeners, `key` names the element for updateChildren (never an attribute), and any other
 * name becomes an attribute (true as an empty one). Undefined, null and false are left out.
 * @typedef {Record<string, unknown>} Attributes
 */

// The listeners element() added from `on`, by element, so that an update can take them off again.
/** @type {WeakMap<Element, Record<string, EventListener>>} */
const listenersOf = new WeakMap();

// The `key` of each element built with one.
/** @type {WeakMap<Element, string>} */
const keyOf = new WeakMap();

// Stand-ins handed out by kept() during the current drawing, each with the attached node it stands
// for. Owned by this module on the page's one thread; updateChildren empties it before it returns.
/** @type {Map<Comment, Node>} */
const standIns = new Map();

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
      /** @type {Record<string, EventListener>} */
      const added = {};
      for (const [event, listener] of Object.entries(/** @type {Record<string, unknown>} */ (value))) {
        if (typeof listener !== 'function') continue;
        added[event] = /** @type {EventListener} */ (listener);
        node.addEventListener(event, added[event]);
      }
      listenersOf.set(node, added);
    } else if (name === 'key') keyOf.set(node, String(value));
    else if (name === 'value') control.value = value;
    else if (name === 'checked') control.checked = Boolean(value);
    else node.setAttribute(name, value === true ? '' : String(value));
  }
  appendChildren(node, children);
  return node;
}

/**
 * A node that a cache drew for an earlier render and hands out again unchanged. While the node is in
 * the document, the new tree gets a stand-in instead, so that building the tree does not take the node
 * out of the page; updateChildren then leaves the node where it is, or moves it to the stand-in's place.
 * @param {Node} node
 * @returns {Node}
 */
export function kept(node) {
  if (!node.isConnected) return node;
  const standIn = document.createComment('');
  standIns.set(standIn, node);
  return standIn;
}

/**
 * Makes the children of `live` (an attached element) the `drawn` nodes. A drawn element whose key and
 * tag match one of live's children is merged into it (mergeElement); a stand-in from kept() becomes its
 * node; every other drawn node goes in as it is, and live's children that are not wanted leave. Nodes
 * that stay are not moved unless their order changed. A merged element takes the drawing's attributes,
 * its `on` listeners and its children, nothing else: an element with a key gets its listeners only
 * through `on`, and its listeners read the element from the event, never from a variable.
 * @param {Element} live
 * @param {readonly Node[]} drawn
 */
export function updateChildren(live, drawn) {
  mergeChildren(live, drawn);
  // A stand-in left inside a newly inserted subtree gives its place to the node it stands for. One in
  // a tree that never reached the page (a drawing abandoned half way) is dropped with that tree.
  for (const [standIn, node] of standIns) if (standIn.isConnected) standIn.replaceWith(node);
  standIns.clear();
}

/**
 * @param {Element} live
 * @param {readonly Node[]} drawn
 */
function mergeChildren(live, drawn) {
  /** @type {Map<string, Element>} */
  const keyed = new Map();
  for (const child of live.children) {
    const key = keyOf.get(child);
    if (key !== undefined) keyed.set(`${child.tagName}\n${key}`, child);
  }
  /** @type {Node[]} */
  const next = [];
  for (const node of drawn) {
    const held = node instanceof Comment ? standIns.get(node) : undefined;
    if (held) {
      standIns.delete(/** @type {Comment} */ (node));
      next.push(held);
      continue;
    }
    const key = node instanceof Element ? keyOf.get(node) : undefined;
    const match = key === undefined ? undefined : keyed.get(`${/** @type {Element} */ (node).tagName}\n${key}`);
    if (match) {
      keyed.delete(`${match.tagName}\n${key}`);
      mergeElement(match, /** @type {Element} */ (node));
      next.push(match);
    } else {
      next.push(node);
    }
  }
  // Nothing of the old children stays: one replacement.
  if (!next.some((node) => node.parentNode === live)) {
    live.replaceChildren(...next);
    return;
  }
  const wanted = new Set(next);
  for (const child of [...live.childNodes]) if (!wanted.has(child)) child.remove();
  let at = live.firstChild;
  for (const node of next) {
    if (node === at) at = at.nextSibling;
    else live.insertBefore(node, at);
  }
}

// The drawn element's attributes and `on` listeners replace the live one's, then its children.
/**
 * @param {Element} live
 * @param {Element} drawn
 */
function mergeElement(live, drawn) {
  for (const { name } of [...live.attributes]) if (!drawn.hasAttribute(name)) live.removeAttribute(name);
  for (const { name, value } of drawn.attributes) if (live.getAttribute(name) !== value) live.setAttribute(name, value);
  const old = listenersOf.get(live) ?? {};
  const added = listenersOf.get(drawn) ?? {};
  for (const [event, listener] of Object.entries(old)) live.removeEventListener(event, listener);
  for (const [event, listener] of Object.entries(added)) live.addEventListener(event, listener);
  listenersOf.set(live, added);
  mergeChildren(live, [...drawn.childNodes]);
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
