// @ts-check
// Small builders of DOM nodes. The page has no templates and no markup strings: every text, whether
// from the translation table, the service or the user, enters the document as a text node or an
// attribute value and is never parsed as markup. Each builder returns a new, unattached element.
// Nothing here runs at import.
//
// A page drawn again puts its new tree into the old one with updateChildren: elements built with a
// `key` stay attached and take the new element's attributes, listeners and children, and end as a
// fresh drawing of it would be (a field's text, a box's tick, a list's choice); a button keeps its
// content's elements too; a node a cache hands back through kept() stays where it is;
// texts are rewritten in place; every other node is replaced by its new drawing. So a render that
// changes little leaves the rest of the document attached, the browser styles and lays out only what
// changed, and what the browser keeps in an element (a field's caret, selection, undo history and
// input-method composition, a list's scroll offset and the drag of its scroll bar, a pressed button)
// outlives the render wherever the element has a key.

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
 * tag match one of live's children is merged into it (mergeElement); inside a button, an element
 * without a key is merged into live's next element of the same tag without one (a button holds only
 * its caption: icons, texts, images, never a control); a drawn text takes the place of live's next text
 * and only its characters change; a stand-in from kept() becomes its node; every other drawn node goes
 * in as it is, and live's children that are not wanted leave. Nodes that stay are not moved unless
 * their order changed. A merged element takes the drawing's attributes, its `on` listeners and its
 * children, nothing else, and as a form control the state the drawn element holds (its text, its tick,
 * its list's choice: what the drawing gave it through `value`, `checked` and `selected`, or nothing),
 * whatever the user did to it meanwhile; a drawing keeps a field's typed text, caret and undo history
 * by showing that text. An element that is merged gets its listeners only through `on`, and its
 * listeners read the element from the event, never from a variable.
 *
 * `hold` (an element of the page, typically the field an input method is composing in) is left as it
 * is: only its listeners follow the drawing. Answers whether the drawing wanted to change it, so that
 * the caller can draw again once it may.
 * @param {Element} live
 * @param {readonly Node[]} drawn
 * @param {{ hold?: Element | null }} [options]
 * @returns {boolean}
 */
export function updateChildren(live, drawn, options = {}) {
  const doc = live.ownerDocument;
  const focused = focusOf(doc);
  const merge = { hold: options.hold ?? null, heldBack: false, holders: holders(doc, focused) };
  mergeChildren(live, drawn, merge, false);
  // A stand-in left inside a newly inserted subtree gives its place to the node it stands for. One in
  // a tree that never reached the page (a drawing abandoned half way) is dropped with that tree.
  for (const [standIn, node] of standIns) if (standIn.isConnected) standIn.replaceWith(node);
  standIns.clear();
  // A focused element that moved all the same (into a new subtree, with the node kept() handed out)
  // lost the focus on the way: it takes it back with its selection.
  if (focused && focused.element.isConnected && doc.activeElement !== focused.element) focusWithSelection(focused.element, focused);
  return merge.heldBack;
}

/**
 * The selection in a field's text with its direction; nulls for an element without one.
 * @typedef {{ start: number | null, end: number | null, direction: 'forward' | 'backward' | 'none' | undefined }} FieldSelection
 */

/**
 * @param {Element} element
 * @returns {FieldSelection}
 */
export function selectionOf(element) {
  const field = /** @type {Partial<HTMLInputElement>} */ (element);
  try {
    return { start: field.selectionStart ?? null, end: field.selectionEnd ?? null, direction: field.selectionDirection ?? undefined };
  } catch {
    // An input type without a selection (an address, a number) throws when asked.
    return { start: null, end: null, direction: undefined };
  }
}

/**
 * Gives `element` the focus (without scrolling) and, where it holds text, the selection noted.
 * @param {HTMLElement} element
 * @param {FieldSelection} selection
 */
export function focusWithSelection(element, { start, end, direction }) {
  element.focus({ preventScroll: true });
  if (start === null || end === null) return;
  try {
    /** @type {HTMLInputElement} */ (element).setSelectionRange(start, end, direction);
  } catch {
    // This kind of control has no selection.
  }
}

/**
 * The focused element of the document with the selection of its text; null when nothing is focused.
 * @typedef {FieldSelection & { element: HTMLElement }} Focused
 */

/**
 * @param {Document} doc
 * @returns {Focused | null}
 */
function focusOf(doc) {
  const element = doc.activeElement;
  if (!(element instanceof HTMLElement) || element === doc.body) return null;
  return { element, ...selectionOf(element) };
}

// The nodes a drawing must not move: the focused element and, while text is selected, both ends of the
// selection. Moving a node takes the focus and the selection out of it. The focus comes first.
/**
 * @param {Document} doc
 * @param {Focused | null} focused
 * @returns {Node[]}
 */
function holders(doc, focused) {
  const selection = doc.getSelection();
  const ends = selection && !selection.isCollapsed ? [selection.anchorNode, selection.focusNode] : [];
  return [focused?.element, ...ends].filter((node) => node !== null && node !== undefined);
}

/**
 * Whether updateChildren keeps `node` when its drawing still has it: it and every element between it
 * and `root` were built with a key.
 * @param {Element} node
 * @param {Element} root
 */
export function keptByUpdates(node, root) {
  for (let at = /** @type {Element | null} */ (node); at && at !== root; at = at.parentElement) {
    if (!keyOf.has(at)) return false;
  }
  return true;
}

/** @typedef {{ hold: Element | null, heldBack: boolean, holders: Node[] }} Merge */

/**
 * @param {Element} live
 * @param {readonly Node[]} drawn
 * @param {Merge} merge
 * @param {boolean} caption inside a button: elements without a key are merged by their order
 */
function mergeChildren(live, drawn, merge, caption) {
  /** @type {Map<string, Element>} */
  const keyed = new Map();
  /** @type {Map<string, Element[]>} live's elements without a key by tag, in order (inside a button) */
  const unkeyed = new Map();
  /** @type {Text[]} */
  const texts = [];
  for (const child of live.childNodes) {
    if (child instanceof Text) {
      texts.push(child);
      continue;
    }
    if (!(child instanceof Element)) continue;
    const key = keyOf.get(child);
    if (key !== undefined) keyed.set(`${child.tagName}\n${key}`, child);
    else if (caption) {
      const same = unkeyed.get(child.tagName);
      if (same) same.push(child);
      else unkeyed.set(child.tagName, [child]);
    }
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
    if (node instanceof Text) {
      const text = texts.shift();
      if (text && text.data !== node.data) text.data = node.data;
      next.push(text ?? node);
      continue;
    }
    const match = node instanceof Element ? counterpart(node, keyed, unkeyed) : undefined;
    if (match) {
      mergeElement(match, /** @type {Element} */ (node), merge, caption || match.tagName === 'BUTTON');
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
  // The children holding the focus or the selection stay where they are, and the others are put in
  // order around them: one that comes later in the drawing but stands before such a child now goes in
  // after it when its turn comes.
  const staying = unmoved(live, next, merge.holders);
  let at = live.firstChild;
  for (const node of next) {
    if (node === at) at = at.nextSibling;
    else if (staying.has(node)) at = node.nextSibling;
    else live.insertBefore(node, at);
  }
}

// The children of `live` that hold one of `holders` and stay in `next`, as many as can keep their
// places: each in the same order with the others on the page as in the drawing, the first holder's
// before the others.
/**
 * @param {Element} live
 * @param {readonly Node[]} next
 * @param {readonly Node[]} holders
 * @returns {Set<Node>}
 */
function unmoved(live, next, holders) {
  /** @type {Map<Node, number>} each staying child with its place in the drawing */
  const staying = new Map();
  for (const holder of holders) {
    let child = /** @type {Node | null} */ (holder);
    while (child && child.parentNode !== live) child = child.parentNode;
    if (!child || staying.has(child)) continue;
    const place = next.indexOf(child);
    if (place < 0) continue;
    const node = child;
    const fits = [...staying].every(([other, at]) => (at < place) === Boolean(other.compareDocumentPosition(node) & Node.DOCUMENT_POSITION_FOLLOWING));
    if (fits) staying.set(child, place);
  }
  return new Set(staying.keys());
}

// The live element a drawn one is merged into, taken out of the candidates: the one of the same key and
// tag, or inside a button the next one of the same tag without a key.
/**
 * @param {Element} node
 * @param {Map<string, Element>} keyed
 * @param {Map<string, Element[]>} unkeyed
 * @returns {Element | undefined}
 */
function counterpart(node, keyed, unkeyed) {
  const key = keyOf.get(node);
  if (key === undefined) return unkeyed.get(node.tagName)?.shift();
  const match = keyed.get(`${node.tagName}\n${key}`);
  if (match) keyed.delete(`${node.tagName}\n${key}`);
  return match;
}

// The drawn element's listeners replace the live one's; unless it is held, its attributes (the inline
// style through the style object: the page's policy refuses style attributes set as text), its
// children and then the state it holds as a form control follow.
/**
 * @param {Element} live
 * @param {Element} drawn
 * @param {Merge} merge
 * @param {boolean} caption
 */
function mergeElement(live, drawn, merge, caption) {
  const old = listenersOf.get(live) ?? {};
  const added = listenersOf.get(drawn) ?? {};
  for (const [event, listener] of Object.entries(old)) live.removeEventListener(event, listener);
  for (const [event, listener] of Object.entries(added)) live.addEventListener(event, listener);
  listenersOf.set(live, added);
  if (live === merge.hold) {
    merge.heldBack ||= changes(live, drawn);
    return;
  }
  // Read before the drawn children go elsewhere: a list's choice is read from its options.
  const state = controlState(drawn);
  for (const { name } of [...live.attributes]) if (!drawn.hasAttribute(name)) live.removeAttribute(name);
  for (const { name, value } of drawn.attributes) {
    if (live.getAttribute(name) === value) continue;
    if (name === 'style') /** @type {HTMLElement} */ (live).style.cssText = /** @type {HTMLElement} */ (drawn).style.cssText;
    else live.setAttribute(name, value);
  }
  mergeChildren(live, [...drawn.childNodes], merge, caption);
  if (state) syncControl(live, state, true);
}

// Whether merging `drawn` into `live` would change `live` itself (its children are not compared: a
// held element is a field, whose content is its value).
/**
 * @param {Element} live
 * @param {Element} drawn
 */
function changes(live, drawn) {
  if (live.attributes.length !== drawn.attributes.length) return true;
  for (const { name, value } of drawn.attributes) if (live.getAttribute(name) !== value) return true;
  const state = controlState(drawn);
  return state !== null && syncControl(live, state, false);
}

/**
 * What a form control holds apart from its attributes, which the user changes and which a fresh
 * drawing sets from its attributes and the builder's `value` and `checked`: a field's text, a box's
 * tick, the options chosen in a list.
 * @typedef {{ value?: string, checked?: boolean, selected?: boolean[] }} ControlState
 */

/**
 * @param {Element} node
 * @returns {ControlState | null}
 */
function controlState(node) {
  if (node instanceof HTMLInputElement) return { value: node.value, checked: node.checked };
  if (node instanceof HTMLTextAreaElement) return { value: node.value };
  if (node instanceof HTMLSelectElement) return { selected: [...node.options].map((option) => option.selected) };
  return null;
}

// Answers whether `live` holds another state than `state`; with `write`, gives it that state, touching
// only what differs (a field set to the text it shows would lose its caret, selection and undo history).
/**
 * @param {Element} live
 * @param {ControlState} state
 * @param {boolean} write
 */
function syncControl(live, state, write) {
  const control = /** @type {HTMLInputElement} */ (live);
  let differs = false;
  if (state.checked !== undefined && control.checked !== state.checked) {
    differs = true;
    if (write) control.checked = state.checked;
  }
  if (state.value !== undefined && control.value !== state.value) {
    differs = true;
    if (write) control.value = state.value;
  }
  const list = /** @type {HTMLSelectElement} */ (live);
  if (!state.selected || list.options.length !== state.selected.length) return differs;
  if (!list.multiple) {
    // A list showing one choice takes it as a whole: choosing an option there lets go of the others.
    const index = state.selected.indexOf(true);
    if (list.selectedIndex === index) return differs;
    if (write) list.selectedIndex = index;
    return true;
  }
  state.selected.forEach((selected, at) => {
    const option = /** @type {HTMLOptionElement} */ (list.options[at]);
    if (option.selected === selected) return;
    differs = true;
    if (write) option.selected = selected;
  });
  return differs;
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

// A line read out by screen readers as it appears. Its key is its kind and text: a drawing that shows
// the same line again keeps its element, which is not read out again; another text is a new line.
/**
 * @param {string} text
 * @returns {HTMLParagraphElement}
 */
export function status(text, error = false, inline = false) {
  const classes = ['status'];
  if (error) classes.push('error');
  if (inline) classes.push('inline');
  const role = error ? 'alert' : 'status';
  return element('p', { class: classes.join(' '), role, key: `${role}\n${text}` }, text);
}

/**
 * @param {string} caption
 * @param {Child} control
 * @param {Attributes | null} [attributes] of the label (a `key` keeps it, and so its control, across a drawing)
 * @returns {HTMLLabelElement}
 */
export function field(caption, control, attributes = {}) {
  return element('label', { ...attributes, class: 'field' }, element('span', {}, caption), control);
}

// The browser never submits: the form's current entries (named, enabled controls; a checked checkbox
// gives "on", an unchecked one nothing) go to the action as a plain object, later names replacing
// earlier ones. The listener reads the form from the event, so a keyed form merged into the one drawn
// before submits what the page shows.
/**
 * @param {(entries: Record<string, FormDataEntryValue>, node: HTMLFormElement) => unknown} action
 * @param {Attributes | null} attributes of the form (typically its `key`; `on` may add listeners)
 * @param {...Child} children
 * @returns {HTMLFormElement}
 */
export function form(action, attributes, ...children) {
  const submit = (/** @type {Event} */ event) => {
    event.preventDefault();
    const node = /** @type {HTMLFormElement} */ (event.currentTarget);
    action(Object.fromEntries(new FormData(node).entries()), node);
  };
  const listeners = /** @type {Record<string, unknown> | undefined} */ (attributes?.on);
  return element('form', { class: 'field-list', ...attributes, on: { ...listeners, submit } }, ...children);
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
    // The image may be merged into one drawn before (see updateChildren), so its listener finds the
    // avatar from the event.
    const fallBack = (/** @type {Event} */ event) => /** @type {Element} */ (event.currentTarget).parentElement?.replaceChildren(letters);
    node.replaceChildren(element('img', { src: url, alt: '', loading: 'lazy', on: { error: fallBack } }));
  }
  return node;
}
