// The DOM kit in a real page: attributes and children as the builders set them, texts that are never
// parsed as markup, buttons that always have an accessible name, form entries, and avatars.

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { openRenderedPage } from './support/browser.mjs';

let page;
let close;
before(async () => {
  ({ page, close } = await openRenderedPage());
});
after(() => close());

// Each check runs in the page, where it imports the DOM kit from the served folder.
const kitModule = './messenger/dom.js';

test('attributes: false, null and undefined are left out, true is empty, others are their text', async () => {
  const html = await page.evaluate(async (module) => {
    const kit = await import(module);
    const node = kit.element('input', { hidden: false, title: null, alt: undefined, required: true, tabindex: 0, 'data-n': 12, class: 'a b' });
    return node.outerHTML;
  }, kitModule);
  assert.equal(html, '<input required="" tabindex="0" data-n="12" class="a b">');
});

test('value and checked are properties, so an empty value is kept', async () => {
  const state = await page.evaluate(async (module) => {
    const kit = await import(module);
    const input = kit.element('input', { value: '' });
    const box = kit.element('input', { type: 'checkbox', checked: 'yes' });
    const other = kit.element('input', { value: 'typed' });
    return [input.value, input.hasAttribute('value'), box.checked, box.hasAttribute('checked'), other.value];
  }, kitModule);
  assert.deepEqual(state, ['', false, true, false, 'typed']);
});

test('children: nested arrays flattened, 0 and the empty string shown, false and null skipped', async () => {
  const nodes = await page.evaluate(async (module) => {
    const kit = await import(module);
    const node = kit.element('p', {}, 'a', [0, [false, null, ['b', undefined]]], '', kit.element('i', {}, 'c'));
    return [node.textContent, node.childNodes.length];
  }, kitModule);
  assert.deepEqual(nodes, ['a0bc', 5]);
});

test('text with angle brackets and ampersands stays text everywhere', async () => {
  const result = await page.evaluate(async (module) => {
    const kit = await import(module);
    const hostile = '<img src=x onerror="window.owned = 1">&amp;<b>bold</b>';
    const nodes = [
      kit.element('div', { title: hostile }, hostile),
      kit.button(hostile, () => {}),
      kit.status(hostile, true),
      kit.field(hostile, kit.element('input')),
      kit.avatar(hostile, null),
    ];
    document.body.append(...nodes);
    await new Promise((resolve) => setTimeout(resolve, 0));
    const result = nodes.map((node) => [node.textContent, node.querySelectorAll('img, b').length]);
    nodes.forEach((node) => node.remove());
    return { result, owned: window.owned ?? null, title: nodes[0].title };
  }, kitModule);
  const hostile = '<img src=x onerror="window.owned = 1">&amp;<b>bold</b>';
  assert.deepEqual(result.result.slice(0, 4), [[hostile, 0], [hostile, 0], [hostile, 0], [hostile, 0]]);
  assert.deepEqual(result.result[4], ['<S', 0]);
  assert.equal(result.owned, null);
  assert.equal(result.title, hostile);
});

test('a button is a push button named by its label, showing its caption or else the label', async () => {
  const buttons = await page.evaluate(async (module) => {
    const kit = await import(module);
    let clicks = 0;
    const plain = kit.button('Send', () => clicks++);
    const glyph = kit.button('Close', () => (clicks += 10), { caption: '×', class: 'icon-button', on: { click: () => (clicks += 100) } });
    const typed = kit.button('Go', null, { type: 'submit' });
    plain.click();
    glyph.click();
    return [[plain.type, plain.getAttribute('aria-label'), plain.textContent], [glyph.getAttribute('aria-label'), glyph.textContent, glyph.className, glyph.hasAttribute('caption')], typed.type, clicks];
  }, kitModule);
  assert.deepEqual(buttons, [['button', 'Send', 'Send'], ['Close', '×', 'icon-button', false], 'submit', 11]);
});

test('status lines are alerts when they carry an error, else status', async () => {
  const lines = await page.evaluate(async (module) => {
    const kit = await import(module);
    return [kit.status('x'), kit.status('x', true), kit.status('x', false, true), kit.status('x', true, true)]
      .map((node) => [node.tagName, node.className, node.getAttribute('role')]);
  }, kitModule);
  assert.deepEqual(lines, [
    ['P', 'status', 'status'],
    ['P', 'status error', 'alert'],
    ['P', 'status inline', 'status'],
    ['P', 'status error inline', 'alert'],
  ]);
});

test('a form hands its named, enabled entries to its action and never submits itself', async () => {
  const submitted = await page.evaluate(async (module) => {
    const kit = await import(module);
    const seen = [];
    const node = kit.form((fields, formElement) => seen.push([fields, formElement === node]), null,
      kit.element('input', { name: 'identifier', value: 'anna' }),
      kit.element('input', { name: 'remember', type: 'checkbox' }),
      kit.element('input', { name: 'code', value: 'x', disabled: true }),
      kit.element('input', { name: 'dup', value: '1' }),
      kit.element('input', { name: 'dup', value: '2' }),
      kit.element('button', { type: 'submit' }, 'go'));
    document.body.append(node);
    node.querySelector('button').click();
    node.querySelector('[name=remember]').checked = true;
    node.requestSubmit();
    node.remove();
    return [seen, node.className, location.pathname];
  }, kitModule);
  assert.deepEqual(submitted, [
    [
      [{ identifier: 'anna', dup: '2' }, true],
      [{ identifier: 'anna', remember: 'on', dup: '2' }, true],
    ],
    'field-list',
    '/index.html',
  ]);
});

test('a keyed form drawn again submits through the action of its latest drawing, once, with the form on the page', async () => {
  const submitted = await page.evaluate(async (module) => {
    const kit = await import(module);
    const seen = [];
    const holder = document.createElement('div');
    document.body.append(holder);
    // The second drawing shows what was typed, as a view that keeps typed text does.
    const draw = (drawing, value) => kit.form((fields, formElement) => seen.push([drawing, fields.name, formElement === holder.firstChild]), { key: 'profile', on: { input: () => seen.push([drawing, 'input']) } },
      kit.element('input', { name: 'name', key: 'name', value }));
    kit.updateChildren(holder, [draw('first')]);
    const live = holder.firstChild;
    live.querySelector('input').value = 'Анна';
    kit.updateChildren(holder, [draw('second', 'Анна')]);
    live.querySelector('input').dispatchEvent(new Event('input', { bubbles: true }));
    live.requestSubmit();
    holder.remove();
    return { same: holder.firstChild === live, seen };
  }, kitModule);
  assert.deepEqual(submitted, { same: true, seen: [['second', 'input'], ['second', 'Анна', true]] });
});

test('the brand mark, full and compact', async () => {
  const marks = await page.evaluate(async (module) => {
    const kit = await import(module);return [kit.brand().outerHTML, kit.brand(true).outerHTML];}, kitModule);
  assert.deepEqual(marks, [
    '<span class="brand"><img class="brand-image" src="./brand.png" alt="" width="42" height="42"><span class="brand-title">Вирк</span></span>',
    '<span class="rail-brand"><img class="brand-image" src="./brand.png" alt="" width="42" height="42"><span class="">Вирк</span></span>',
  ]);
});

test('icons are decorative', async () => {
  assert.equal(await page.evaluate(async (module) => {
    const kit = await import(module);return kit.icon('send', '➤').outerHTML;}, kitModule), '<span class="icon-send" aria-hidden="true">➤</span>');
  assert.equal(await page.evaluate(async (module) => {
    const kit = await import(module);return kit.icon('chats').outerHTML;}, kitModule), '<span class="icon-chats" aria-hidden="true"></span>');
});

test('avatar initials', async () => {
  const initials = await page.evaluate(async (module) => {
    const kit = await import(module);
    return ['анна мария петрова', 'Solo', '   ', '', null, undefined, '😀 smile', 'élan vital']
      .map((name) => kit.avatar(name, null, 'small').textContent);
  }, kitModule);
  assert.deepEqual(initials, ['АМ', 'S', '•', '•', '•', '•', '😀S', 'ÉV']);
  assert.equal(await page.evaluate(async (module) => {
    const kit = await import(module);return kit.avatar('a', null).className;}, kitModule), 'avatar ');
});

test('avatars show only blob URLs and fall back to initials when the image fails, also one merged into an earlier drawing', async () => {
  const result = await page.evaluate(async (module) => {
    const kit = await import(module);
    const remote = kit.avatar('Anna Petrova', 'https://example.org/a.png');
    const data = kit.avatar('Anna Petrova', 'data:image/png;base64,AAAA');
    const url = URL.createObjectURL(new Blob(['not a picture'], { type: 'image/png' }));
    const broken = kit.avatar('Anna Petrova', url);
    const hadImage = broken.querySelector('img')?.getAttribute('loading');
    broken.querySelector('img').loading = 'eager';
    document.body.append(broken);
    // A chat row drawn twice before its image fails: the image of the second drawing is merged into the
    // first one's, which is the one that fails. The row is in view, so that its lazy image loads.
    const holder = document.createElement('div');
    Object.assign(holder.style, { position: 'fixed', top: '0', left: '0' });
    document.body.append(holder);
    const row = () => kit.button('Anna Petrova', null, { key: 'row', caption: kit.avatar('Anna Petrova', url) });
    kit.updateChildren(holder, [row()]);
    kit.updateChildren(holder, [row()]);
    for (let tries = 0; tries < 100 && document.querySelector('.avatar img'); tries += 1) await new Promise((resolve) => requestAnimationFrame(resolve));
    broken.remove();
    holder.remove();
    return [remote.innerHTML, data.innerHTML, hadImage, broken.innerHTML, holder.querySelector('.avatar').innerHTML];
  }, kitModule);
  assert.deepEqual(result, ['AP', 'AP', 'lazy', 'AP', 'AP']);
});

test('updateChildren keeps keyed elements, their fields, buttons and kept nodes attached, gives them the new drawing, and replaces the rest', async () => {
  const results = await page.evaluate(async (module) => {
    const kit = await import(module);
    const calls = [];
    // One drawing of a small page; `round` changes what a render would change.
    const draw = (round, { order = ['a', 'b'], keptNode = null, keptInside = false } = {}) =>
      kit.element(
        'section',
        { key: 'page', class: `round-${round}`, ...(round === 1 ? { title: 'first' } : {}) },
        order.map((name) => kit.element('button', { key: name, on: { click: () => calls.push(`${name}${round}`) } }, `${name}${round}`)),
        kit.element('p', {}, `plain ${round}`),
        keptNode && !keptInside ? kit.kept(keptNode) : null,
        keptInside ? kit.element('div', { class: 'fresh' }, kit.kept(keptNode)) : null,
      );
    const cases = {
      'attributes, texts and listeners follow the new drawing': () => {
        const root = document.createElement('main');
        document.body.append(root);
        kit.updateChildren(root, [draw(1)]);
        const section = root.firstElementChild;
        const [a, b] = section.querySelectorAll('button');
        const plain = section.querySelector('p');
        kit.updateChildren(root, [draw(2)]);
        calls.length = 0;
        a.click();
        b.click();
        const result = {
          section: root.firstElementChild === section,
          buttons: [...root.querySelectorAll('button')].map((node, index) => node === [a, b][index]),
          plainReplaced: root.querySelector('p') !== plain && !plain.isConnected,
          html: root.innerHTML,
          calls: [...calls],
        };
        root.remove();
        return result;
      },
      'keyed children change order without being redrawn': () => {
        const root = document.createElement('main');
        document.body.append(root);
        kit.updateChildren(root, [draw(1)]);
        const [a, b] = root.querySelectorAll('button');
        kit.updateChildren(root, [draw(1, { order: ['b'] })]);
        const dropped = !a.isConnected && root.querySelector('button') === b;
        kit.updateChildren(root, [draw(1, { order: ['a', 'b'] })]);
        const fresh = root.querySelector('button') !== a;
        const result = { dropped, fresh, texts: [...root.querySelectorAll('button')].map((node) => node.textContent) };
        root.remove();
        return result;
      },
      'a kept node stays where it is, or moves into a new subtree': () => {
        const root = document.createElement('main');
        document.body.append(root);
        const held = kit.element('article', {}, 'held');
        kit.updateChildren(root, [draw(1, { keptNode: held })]);
        const placed = held.parentNode === root.firstElementChild;
        const left = [];
        const observer = new MutationObserver((records) => records.forEach((record) => left.push(...record.removedNodes)));
        observer.observe(root, { childList: true, subtree: true });
        const standIn = kit.kept(held);
        const stayedAttached = held.isConnected && standIn !== held;
        kit.updateChildren(root, [draw(2, { order: [], keptNode: held })]);
        observer.takeRecords().forEach((record) => left.push(...record.removedNodes));
        const stayed = held.parentNode === root.firstElementChild && !left.includes(held);
        kit.updateChildren(root, [draw(3, { order: [], keptNode: held, keptInside: true })]);
        observer.disconnect();
        const result = { placed, stayedAttached, stayed, moved: held.parentElement?.className, comments: root.innerHTML.includes('<!--') };
        root.remove();
        return result;
      },
      'a keyed field keeps what the user did in it; a value the drawing sets replaces the text only when it differs': () => {
        const root = document.createElement('main');
        document.body.append(root);
        const field = (value) => kit.element('input', { key: 'field', value });
        kit.updateChildren(root, [field('')]);
        const input = root.firstElementChild;
        input.focus();
        input.value = 'typed';
        input.setSelectionRange(1, 3, 'backward');
        kit.updateChildren(root, [field('typed')]);
        const kept = [root.firstElementChild === input, document.activeElement === input, input.selectionStart, input.selectionEnd, input.selectionDirection];
        kit.updateChildren(root, [field('')]);
        const result = { kept, cleared: [root.firstElementChild === input, input.value] };
        root.remove();
        return result;
      },
      'a held element keeps its attributes and value, takes the new listeners, and the answer tells that it was held back': () => {
        const root = document.createElement('main');
        document.body.append(root);
        const seen = [];
        const field = (round) => kit.element('input', { key: 'field', placeholder: `p${round}`, value: `v${round}`, on: { input: () => seen.push(round) } });
        kit.updateChildren(root, [kit.element('div', { key: 'row' }, field(1))]);
        const input = root.querySelector('input');
        const heldBack = kit.updateChildren(root, [kit.element('div', { key: 'row' }, field(2))], { hold: input });
        const unchanged = kit.updateChildren(root, [kit.element('div', { key: 'row' }, field(1))], { hold: input });
        input.dispatchEvent(new Event('input'));
        const result = { heldBack, unchanged, same: root.querySelector('input') === input, placeholder: input.placeholder, value: input.value, seen, kept: [kit.keptByUpdates(input, root), kit.keptByUpdates(kit.element('input'), root)] };
        root.remove();
        return result;
      },
      'a keyed button keeps the elements of its content and rewrites its texts in place': () => {
        const root = document.createElement('main');
        document.body.append(root);
        const row = (name, count) => kit.button(name, null, { key: 'row', caption: [kit.element('span', { class: 'label' }, kit.element('b', {}, name)), count ? kit.element('i', {}, count) : null] });
        kit.updateChildren(root, [row('Анна', 1)]);
        const [label, bold, badge] = root.querySelectorAll('span, b, i');
        kit.updateChildren(root, [row('Анна Петрова', 2)]);
        const after = root.querySelectorAll('span, b, i');
        kit.updateChildren(root, [row('Анна Петрова', 0)]);
        const result = { same: [after[0] === label, after[1] === bold, after[2] === badge], text: root.textContent, badge: root.querySelectorAll('i').length };
        root.remove();
        return result;
      },
    };
    return Object.fromEntries(Object.entries(cases).map(([name, run]) => [name, run()]));
  }, kitModule);
  assert.deepEqual(results, {
    'attributes, texts and listeners follow the new drawing': {
      section: true,
      buttons: [true, true],
      plainReplaced: true,
      html: '<section class="round-2"><button>a2</button><button>b2</button><p>plain 2</p></section>',
      calls: ['a2', 'b2'],
    },
    'keyed children change order without being redrawn': { dropped: true, fresh: true, texts: ['a1', 'b1'] },
    'a kept node stays where it is, or moves into a new subtree': { placed: true, stayedAttached: true, stayed: true, moved: 'fresh', comments: false },
    'a keyed field keeps what the user did in it; a value the drawing sets replaces the text only when it differs': {
      kept: [true, true, 1, 3, 'backward'],
      cleared: [true, ''],
    },
    'a held element keeps its attributes and value, takes the new listeners, and the answer tells that it was held back': {
      heldBack: true,
      unchanged: false,
      same: true,
      placeholder: 'p1',
      value: 'v1',
      seen: [1],
      kept: [true, false],
    },
    'a keyed button keeps the elements of its content and rewrites its texts in place': { same: [true, true, true], text: 'Анна Петрова', badge: 0 },
  });
});

test('a kept element ends a drawing with the state a fresh drawing gives it, whichever way the state changed and whatever the user did to it', async () => {
  const results = await page.evaluate(async (module) => {
    const kit = await import(module);
    const options = (chosen) => ['a', 'b', 'c'].map((value) => kit.element('option', { key: value, value, selected: [chosen].flat().includes(value) }, value));
    const chosen = (node) => [...node.selectedOptions].map((option) => option.value).join(' ');
    // Each case: the element drawn for a value, what is read of it, what the user does to it, and the
    // values drawn one after another.
    const cases = {
      'a box ticked, unticked, ticked': {
        draw: (value) => kit.element('input', { key: 'control', type: 'checkbox', checked: value }),
        read: (node) => node.checked,
        use: (node) => node.click(),
        values: [true, false, true],
      },
      'a radio button chosen and not': {
        draw: (value) => kit.element('input', { key: 'control', type: 'radio', name: 'pick', checked: value }),
        read: (node) => node.checked,
        use: (node) => {
          node.checked = !node.checked;
        },
        values: [true, false, true],
      },
      'a field with text, without, empty, with text': {
        draw: (value) => kit.element('input', { key: 'control', value }),
        read: (node) => node.value,
        use: (node) => {
          node.value = 'typed';
        },
        values: ['abc', undefined, 'abc', '', 'abc', null],
      },
      'a text area with text and without': {
        draw: (value) => kit.element('textarea', { key: 'control', value }),
        read: (node) => node.value,
        use: (node) => {
          node.value = 'typed';
        },
        values: ['two\nlines', undefined, 'two\nlines', ''],
      },
      'a list whose choice moves, and one drawn without a choice': {
        draw: (value) => kit.element('select', { key: 'control' }, options(value)),
        read: chosen,
        use: (node) => {
          node.value = 'c';
        },
        values: ['b', 'a', 'b', undefined],
      },
      'a list of several choices': {
        draw: (value) => kit.element('select', { key: 'control', multiple: true }, options(value)),
        read: chosen,
        use: (node) => {
          for (const option of node.options) option.selected = !option.selected;
        },
        values: [['a', 'b'], ['c'], [], ['a', 'c']],
      },
      'a button enabled and disabled': {
        draw: (value) => kit.element('button', { key: 'control', disabled: value }, 'go'),
        read: (node) => node.disabled,
        use: (node) => {
          node.disabled = !node.disabled;
        },
        values: [true, false, true],
      },
      'an element hidden and shown': {
        draw: (value) => kit.element('p', { key: 'control', hidden: value }, 'text'),
        read: (node) => node.hidden,
        use: (node) => {
          node.hidden = !node.hidden;
        },
        values: [true, false, true],
      },
      'a disclosure open and closed': {
        draw: (value) => kit.element('details', { key: 'control', open: value }, kit.element('summary', {}, 'more'), 'text'),
        read: (node) => node.open,
        use: (node) => {
          node.open = !node.open;
        },
        values: [true, false, true],
      },
    };
    const results = {};
    for (const [name, { draw, read, use, values }] of Object.entries(cases)) {
      const root = document.createElement('main');
      document.body.append(root);
      kit.updateChildren(root, [draw(values[0])]);
      const live = root.firstElementChild;
      const seen = [];
      const fresh = [];
      for (const value of values) {
        // Drawn after the last drawing, then again after the user changed the element.
        for (const used of [false, true]) {
          if (used) use(live);
          kit.updateChildren(root, [draw(value)]);
          seen.push([root.firstElementChild === live, read(live)]);
          fresh.push([true, read(draw(value))]);
        }
      }
      root.remove();
      results[name] = { seen, fresh };
    }
    return results;
  }, kitModule);
  const side = (which) => Object.fromEntries(Object.entries(results).map(([name, result]) => [name, result[which]]));
  assert.deepEqual(side('seen'), side('fresh'));
});

test('a kept element a drawing moves keeps the focus, its selection and its direction, and a text selection in it stays', async () => {
  const results = await page.evaluate(async (module) => {
    const kit = await import(module);
    const row = (name) => kit.element('div', { key: name }, kit.element('input', { key: 'field', value: `${name} text` }), kit.element('button', { key: 'go' }, name), kit.element('p', { key: 'note' }, `${name} note`));
    // Each case: what the user holds in row `b` of the rows a, b, c, d, and the order the next drawing
    // puts them in.
    const cases = {
      'a field with a backward selection, moved to the front': { hold: (node) => {
        const input = node.querySelector('input');
        input.focus();
        input.setSelectionRange(1, 4, 'backward');
      }, order: ['b', 'a', 'c', 'd'] },
      'a field, moved to the end': { hold: (node) => {
        const input = node.querySelector('input');
        input.focus();
        input.setSelectionRange(2, 5, 'forward');
      }, order: ['a', 'c', 'd', 'b'] },
      'a button, the row before it moved after it': { hold: (node) => node.querySelector('button').focus(), order: ['c', 'b', 'a', 'd'] },
      'text selected backwards, rows reversed': { hold: (node) => {
        const text = node.querySelector('p').firstChild;
        getSelection().setBaseAndExtent(text, 5, text, 1);
      }, order: ['d', 'c', 'b', 'a'] },
      // A cache hands the row out again through kept(), inside a section of the new drawing.
      'a field in a kept node that moves into a new element': { hold: (node) => {
        const input = node.querySelector('input');
        input.focus();
        input.setSelectionRange(0, 3, 'backward');
      }, order: ['a', 'section', 'c', 'd'] },
    };
    const held = () => {
      const active = document.activeElement;
      const selection = getSelection();
      return {
        active: active === document.body ? 'body' : `${active.tagName} ${active.closest('[data-row]').getAttribute('data-row')}`,
        field: active instanceof HTMLInputElement ? [active.selectionStart, active.selectionEnd, active.selectionDirection] : null,
        text: active instanceof HTMLInputElement ? null : [selection.toString(), selection.anchorOffset, selection.focusOffset],
      };
    };
    const results = {};
    for (const [name, { hold, order }] of Object.entries(cases)) {
      const root = document.createElement('main');
      document.body.append(root);
      let b = null;
      const draw = (names) => names.map((each) => {
        if (each === 'section') return kit.element('section', { 'data-row': 'section' }, kit.kept(b));
        const node = row(each);
        node.setAttribute('data-row', each);
        return node;
      });
      kit.updateChildren(root, draw(['a', 'b', 'c', 'd']));
      b = root.children[1];
      hold(b);
      const before = held();
      kit.updateChildren(root, draw(order));
      results[name] = { before, after: held(), order: [...root.children].map((node) => node.getAttribute('data-row')).join(''), kept: b.isConnected && root.contains(b) };
      document.activeElement.blur();
      getSelection().removeAllRanges();
      root.remove();
    }
    return results;
  }, kitModule);
  const expected = {};
  for (const [name, result] of Object.entries(results)) expected[name] = { ...result, after: result.before, kept: true };
  assert.deepEqual(results, expected);
  assert.deepEqual(Object.values(results).map((result) => result.order), ['bacd', 'acdb', 'cbad', 'dcba', 'asectioncd']);
  assert.deepEqual(Object.values(results).map((result) => result.before.active), ['INPUT b', 'INPUT b', 'BUTTON b', 'body', 'INPUT b']);
});
