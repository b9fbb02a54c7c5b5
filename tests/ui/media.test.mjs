// Media transfer rules that need no page: file names, which files may be attached, base64 in both
// directions, and the upload sequence with its readiness polls (on a mocked clock).

import assert from 'node:assert/strict';
import { afterEach, beforeEach, describe, mock, test } from 'node:test';
import {
  acceptAvatar,
  acceptFiles,
  cleanFilename,
  decodeMedia,
  encodeBlob,
  inspectFile,
  uploadMedia,
} from '../../ui/dist/integrations/media.js';

// Node has Blob and File but no FileReader; this one reads a blob as a data URL as the page's does.
class FileReaderStandIn {
  readAsDataURL(blob) {
    blob.arrayBuffer().then(
      (buffer) => {
        this.result = `data:${blob.type || 'application/octet-stream'};base64,${Buffer.from(buffer).toString('base64')}`;
        this.onload?.();
      },
      () => this.onerror?.(),
    );
  }
}

const wellFormed = (text) => text.isWellFormed();

describe('file names', () => {
  const long = 'n'.repeat(150);
  const cases = [
    { name: 'each refused character becomes one underscore', value: 'a<b>c:d"e/f\\g|h?i*j.pdf', result: 'a_b_c_d_e_f_g_h_i_j.pdf' },
    { name: 'control characters too', value: 'tab\there\u0000\u007f\u0085.txt', result: 'tab_here___.txt' },
    { name: 'trimmed', value: '  report.pdf  ', result: 'report.pdf' },
    { name: 'only spaces', value: '   ', result: 'attachment' },
    { name: 'a single dot', value: '.', result: 'attachment' },
    { name: 'two dots', value: ' .. ', result: 'attachment' },
    { name: 'not a string', value: 42, result: 'attachment' },
    { name: 'custom fallback', value: null, fallback: 'voice', result: 'voice' },
    { name: 'long stem is cut, extension kept', value: `${long}.pdf`, result: `${'n'.repeat(96)}.pdf` },
    { name: 'long name without a dot is cut whole', value: long, result: 'n'.repeat(100) },
    { name: 'extension alone too long: cut whole', value: `a.${long}`, result: `a.${'n'.repeat(98)}` },
    { name: 'a leading dot is no extension', value: `.${long}`, result: `.${'n'.repeat(99)}` },
    { name: 'exactly 100 is kept', value: `${'n'.repeat(96)}.pdf`, result: `${'n'.repeat(96)}.pdf` },
  ];
  for (const c of cases) {
    test(c.name, () => assert.equal(cleanFilename(c.value, c.fallback), c.result));
  }

  test('a cut never splits a surrogate pair', () => {
    const smiles = '😀'.repeat(60);
    for (const value of [`${smiles}.png`, `x${smiles}.png`, smiles, `x${smiles}`]) {
      const name = cleanFilename(value);
      assert.ok(wellFormed(name), value);
      assert.ok(name.length <= 100 && name.length >= 99, value);
      if (value.endsWith('.png')) assert.ok(name.endsWith('.png'), value);
    }
  });

  test('lone surrogates become replacement characters', () => {
    assert.equal(cleanFilename('a\uD800b.txt'), 'a\uFFFDb.txt');
  });
});

describe('choosing a file', () => {
  const file = (name, size = 10, type = '') => new File([new Uint8Array(size)], name, { type });
  const cases = [
    { name: 'largest size', file: () => file('big.pdf', 26214400), result: { mime: 'application/pdf', kind: 'file' } },
    { name: 'one byte too many', file: () => file('big.pdf', 26214401), result: null },
    { name: 'empty file', file: () => file('empty.txt', 0), result: null },
    { name: 'upper-case extension', file: () => file('PHOTO.JPG', 10, 'image/jpeg'), result: { mime: 'image/jpeg', kind: 'photo' } },
    { name: 'type with a parameter', file: () => file('note.txt', 10, 'Text/Plain; charset=utf-8'), result: { mime: 'text/plain', kind: 'file' } },
    { name: 'contradicting declared type', file: () => file('picture.png', 10, 'image/jpeg'), result: null },
    { name: 'octet-stream is judged by extension', file: () => file('clip.webm', 10, 'application/octet-stream'), result: { mime: 'video/webm', kind: 'video' } },
    { name: 'no declared type', file: () => file('clip.mp4'), result: { mime: 'video/mp4', kind: 'video' } },
    { name: 'name without a dot is its own extension', file: () => file('pdf'), result: { mime: 'application/pdf', kind: 'file' } },
    { name: 'unlisted extension', file: () => file('archive.zip', 10, 'application/zip'), result: null },
    { name: 'name of spaces falls back and is refused', file: () => file('   '), result: null },
    { name: 'not a file', file: () => ({ name: 'a.pdf', size: 10, type: '' }), result: null },
    { name: 'missing', file: () => null, result: null },
  ];
  for (const c of cases) {
    test(c.name, () => {
      const chosen = c.file();
      const result = inspectFile(chosen);
      if (c.result === null) assert.equal(result, null);
      else assert.deepEqual(result, { blob: chosen, name: cleanFilename(chosen.name), ...c.result });
    });
  }

  // The native upload accepts none of these types, so they must be refused before anything is sent.
  test('document types that the upload would refuse are refused up front', () => {
    for (const extension of ['md', 'csv', 'json', 'rtf', 'doc', 'xls', 'ppt']) {
      assert.equal(inspectFile(file(`notes.${extension}`)), null, extension);
    }
  });

  test('a long name keeps its extension and so stays acceptable', () => {
    const chosen = inspectFile(file(`${'r'.repeat(140)}.PDF`));
    assert.equal(chosen.mime, 'application/pdf');
    assert.equal(chosen.name.length, 100);
  });

  test('accept lists name exactly the accepted extensions', () => {
    assert.equal(acceptFiles, '.pdf,.txt,.jpg,.jpeg,.png,.webp,.mp4,.webm');
    assert.equal(acceptAvatar, '.jpg,.jpeg,.png,.webp');
  });
});

describe('base64', () => {
  beforeEach(() => {
    globalThis.FileReader = FileReaderStandIn;
  });
  afterEach(() => {
    delete globalThis.FileReader;
  });

  test('decodeMedia gives a blob of the cleaned type', async () => {
    const blob = decodeMedia({ bytes_base64: Buffer.from('RIFF').toString('base64'), content_type: 'Audio/OGG; codecs=opus' });
    assert.equal(blob.type, 'audio/ogg');
    assert.equal(await blob.text(), 'RIFF');
    assert.equal(decodeMedia({ bytes_base64: '', content_type: 'audio/wav' }).type, 'audio/wav');
  });

  const refused = [
    { name: 'GIF image', value: { bytes_base64: 'R0lG', content_type: 'image/gif' }, message: 'File rejected' },
    { name: 'octet stream', value: { bytes_base64: 'AA==', content_type: 'application/octet-stream' }, message: 'File rejected' },
    { name: 'type missing', value: { bytes_base64: 'AA==' }, message: 'File rejected' },
    { name: 'bytes not text', value: { bytes_base64: 5, content_type: 'image/png' }, message: 'File unavailable' },
    { name: 'no payload', value: null, message: 'File unavailable' },
    { name: 'malformed base64', value: { bytes_base64: 'a', content_type: 'image/png' }, message: 'File unavailable' },
    { name: 'longer than the largest file', value: { bytes_base64: 'A'.repeat(34952537), content_type: 'image/png' }, message: 'File unavailable' },
  ];
  for (const c of refused) {
    test(`decodeMedia refuses: ${c.name}`, () => assert.throws(() => decodeMedia(c.value), { message: c.message }));
  }

  test('encodeBlob gives the standard base64 of the content', async () => {
    assert.equal(await encodeBlob(new Blob([Uint8Array.of(0xfb, 0xff, 0x00)])), '+/8A');
  });

  test('encodeBlob refuses what is not a blob of an allowed size', async () => {
    for (const value of [null, 'text', new Blob([]), new Blob([new Uint8Array(26214401)])]) {
      await assert.rejects(encodeBlob(value), { message: 'File rejected' });
    }
  });

  test('encodeBlob reports a failed read as unavailable', async () => {
    globalThis.FileReader = class {
      readAsDataURL() {
        queueMicrotask(() => this.onerror());
      }
    };
    await assert.rejects(encodeBlob(new Blob(['x'])), { message: 'File unavailable' });
  });
});

describe('uploading', () => {
  beforeEach(() => {
    globalThis.FileReader = FileReaderStandIn;
    mock.timers.enable({ apis: ['setTimeout'] });
  });
  afterEach(() => {
    mock.timers.reset();
    delete globalThis.FileReader;
  });

  const attachment = () => ({ blob: new Blob(['hello'], { type: 'text/plain' }), name: 'hello.txt', mime: 'text/plain', kind: 'file' });

  // A gateway stand-in: answers each operation from its list (the last answer repeats) and records calls.
  function gatewayScript(answers) {
    const calls = [];
    const request = async (operation, options) => {
      calls.push({ operation, options, polls: calls.filter((call) => call.operation === 'media_metadata').length });
      const list = answers[operation];
      const answer = list.length > 1 ? list.shift() : list[0];
      if (answer instanceof Error) throw answer;
      return answer;
    };
    return { calls, request };
  }

  // Runs the upload to its end, moving the mocked clock 600 ms whenever it waits.
  async function run(promise) {
    let outcome;
    promise.then((value) => (outcome = { value }), (error) => (outcome = { error }));
    let elapsed = 0;
    while (!outcome && elapsed < 60000) {
      await new Promise((resolve) => setImmediate(resolve));
      if (!outcome) {
        mock.timers.tick(600);
        elapsed += 600;
      }
    }
    return { ...outcome, elapsed };
  }

  const begun = { upload_id: 'up_1', max_size_bytes: 100 };

  test('a file goes through begin, upload and finalize with the documented bodies', async () => {
    const gateway = gatewayScript({ media_begin: [begun], media_upload: [null], media_finalize: [{ asset_id: 'as_1', status: 'ready' }] });
    const { value } = await run(uploadMedia(gateway.request, attachment()));
    assert.deepEqual(value, { media_id: 'as_1', kind: 'file' });
    assert.deepEqual(gateway.calls.map((call) => [call.operation, call.options]), [
      ['media_begin', { body: { kind: 'file', filename: 'hello.txt', declared_size_bytes: 5 } }],
      ['media_upload', { params: { upload_id: 'up_1' }, body: { bytes_base64: 'aGVsbG8=', content_type: 'text/plain' } }],
      ['media_finalize', { params: { upload_id: 'up_1' }, body: { size_bytes: 5, mime_type: 'text/plain', metadata: {}, filename: 'hello.txt' } }],
    ]);
  });

  test('a voice note sends no file name and its own metadata', async () => {
    const gateway = gatewayScript({ media_begin: [begun], media_upload: [null], media_finalize: [{ asset_id: 'as_2', status: 'ready' }] });
    const voice = { blob: new Blob(['RIFF']), name: 'voice.wav', mime: 'audio/wav', kind: 'voice', metadata: { duration_millis: 900, codec: 'pcm' } };
    await run(uploadMedia(gateway.request, voice));
    assert.deepEqual(gateway.calls[0].options.body, { kind: 'voice', declared_size_bytes: 4 });
    assert.deepEqual(gateway.calls[2].options.body, { size_bytes: 4, mime_type: 'audio/wav', metadata: { duration_millis: 900, codec: 'pcm' } });
  });

  const outcomes = [
    { name: 'ready after three polls', metadata: [{ status: 'pending' }, { status: 'processing' }, { status: 'ready' }], polls: 3, result: 'asset' },
    { name: 'ten polls without ready', metadata: [{ status: 'pending' }], polls: 10, result: 'File unavailable' },
    { name: 'a poll answering failed stops at once', metadata: [{ status: 'pending' }, { status: 'failed' }, { status: 'ready' }], polls: 2, result: 'File unavailable' },
  ];
  for (const c of outcomes) {
    test(`readiness: ${c.name}`, async () => {
      const gateway = gatewayScript({ media_begin: [begun], media_upload: [null], media_finalize: [{ asset_id: 'as_3', status: 'pending' }], media_metadata: c.metadata });
      const { value, error, elapsed } = await run(uploadMedia(gateway.request, attachment()));
      const polls = gateway.calls.filter((call) => call.operation === 'media_metadata');
      assert.equal(polls.length, c.polls);
      for (const poll of polls) assert.deepEqual(poll.options, { params: { asset_id: 'as_3' } });
      assert.equal(elapsed, c.polls * 600);
      if (c.result === 'asset') assert.deepEqual(value, { media_id: 'as_3', kind: 'file' });
      else assert.equal(error.message, c.result);
    });
  }

  const refusals = [
    { name: 'begin without upload id', answers: { media_begin: [{ max_size_bytes: 100 }] }, message: 'File rejected', sent: 1 },
    { name: 'gateway limit below the size', answers: { media_begin: [{ upload_id: 'up', max_size_bytes: 4 }] }, message: 'File rejected', sent: 1 },
    { name: 'finalize without asset id', answers: { media_begin: [begun], media_upload: [null], media_finalize: [{ status: 'ready' }] }, message: 'File unavailable', sent: 3 },
    { name: 'finalize reports failed', answers: { media_begin: [begun], media_upload: [null], media_finalize: [{ asset_id: 'a', status: 'failed' }] }, message: 'File unavailable', sent: 3 },
  ];
  for (const c of refusals) {
    test(`refused: ${c.name}`, async () => {
      const gateway = gatewayScript(c.answers);
      const { error } = await run(uploadMedia(gateway.request, attachment()));
      assert.equal(error.message, c.message);
      assert.equal(gateway.calls.length, c.sent);
    });
  }

  test('a gateway failure surfaces unchanged', async () => {
    const failure = new Error('gateway said no');
    const gateway = gatewayScript({ media_begin: [begun], media_upload: [failure] });
    const { error } = await run(uploadMedia(gateway.request, attachment()));
    assert.equal(error, failure);
  });

  test('the upload stops at the step where it stopped being relevant', async () => {
    for (const stopAfter of [0, 1, 2, 3, 4]) {
      const gateway = gatewayScript({ media_begin: [begun], media_upload: [null], media_finalize: [{ asset_id: 'a', status: 'pending' }], media_metadata: [{ status: 'pending' }] });
      const stop = new Error('no longer relevant');
      const relevant = () => {
        if (gateway.calls.length >= stopAfter) throw stop;
      };
      const { error } = await run(uploadMedia(gateway.request, attachment(), relevant));
      assert.equal(error, stop);
      assert.equal(gateway.calls.length, stopAfter, `stopped after ${stopAfter}`);
    }
  });
});
