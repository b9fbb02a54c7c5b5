// @ts-check
// Small builders of DOM nodes. The page has no templates and no markup strings: every text, whether
// from the translation table, the service or the user, enters the document as a text node or an
// attribute value and is never parsed as markup. Each builder returns a new, unattached element.
// Nothing here runs at import.

const productName = 'Вирк';

function appendChildren(parent, children) {
  for (const child of children) {
    if (Array.isArray(child)) appendChildren(parent, child);
    else if (child === undefined || child === null || child === false) continue;
    else if (child instanceof Node) parent.append(child);
    else parent.append(document.createTextNode(String(child)));
  }
}

export function element(tag, attributes = {}, ...children) {
  const node = document.createElement(tag);
  for (const [name, value] of Object.entries(attributes ?? {})) {
    if (value === undefined || value === null || value === false) continue;
    if (name === 'class') node.className = value;
    else if (name === 'on') {
      for (const [event, listener] of Object.entries(value)) {
        if (typeof listener === 'function') node.addEventListener(event, listener);
      }
    } else if (name === 'value') node.value = value;
    else if (name === 'checked') node.checked = Boolean(value);
    else node.setAttribute(name, value === true ? '' : String(value));
  }
  appendChildren(node, children);
  return node;
}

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

export function icon(name, symbol = '') {
  return element('span', { class: `icon-${name}`, 'aria-hidden': 'true' }, symbol);
}

export function status(text, error = false, inline = false) {
  const classes = ['status'];
  if (error) classes.push('error');
  if (inline) classes.push('inline');
  return element('p', { class: classes.join(' '), role: error ? 'alert' : 'status' }, text);
}

export function field(caption, control) {
  return element('label', { class: 'field' }, element('span', {}, caption), control);
}

// The browser never submits: the form's current entries (named, enabled controls; a checked checkbox
// gives "on", an unchecked one nothing) go to the action as a plain object, later names replacing
// earlier ones.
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

function initials(name) {
  const words = String(name ?? '').trim().split(/\s+/).filter(Boolean).slice(0, 2);
  return words.map((word) => String.fromCodePoint(word.codePointAt(0))).join('').toLocaleUpperCase();
}

// Avatars are shown only from blob URLs that the page made itself; any other URL is ignored.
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
