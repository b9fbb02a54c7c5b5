// Media transfer where it needs a page: probing pictures and videos for their metadata, reading files
// as base64 with the browser's own reader, and a picture's upload carrying its dimensions.

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { openRenderedPage } from './support/browser.mjs';

let page;
let close;
before(async () => {
  ({ page, close } = await openRenderedPage());
});
after(() => close());

const mediaModule = './integrations/media.js';

// Uploads an attachment built in the page through a recording request stand-in that answers at once.
test('a picture is uploaded with its natural width and height', async () => {
  const result = await page.evaluate(async (module) => {
    const media = await import(module);
    const canvas = document.createElement('canvas');
    canvas.width = 37;
    canvas.height = 21;
    const blob = await new Promise((resolve) => canvas.toBlob(resolve, 'image/png'));
    const file = new File([blob], 'shot.PNG', { type: 'image/png' });
    const attachment = media.inspectFile(file);
    const calls = [];
    const answers = { media_begin: { upload_id: 'up' }, media_upload: null, media_finalize: { asset_id: 'as', status: 'ready' } };
    const asset = await media.uploadMedia(async (operation, options) => {
      calls.push([operation, options]);
      return answers[operation];
    }, attachment);
    return { kind: attachment.kind, asset, begin: calls[0][1].body, sent: calls[1][1].body.bytes_base64.length > 0, finalize: calls[2][1].body };
  }, mediaModule);
  assert.deepEqual(result.asset, { media_id: 'as', kind: 'photo' });
  assert.equal(result.kind, 'photo');
  assert.ok(result.sent);
  assert.deepEqual(Object.keys(result.begin), ['kind', 'declared_size_bytes']);
  assert.deepEqual(result.finalize.metadata, { width: 37, height: 21 });
  assert.equal(result.finalize.mime_type, 'image/png');
  assert.equal('filename' in result.finalize, false);
});

test('a video is probed for its size and length; junk and unknown lengths are rejected before anything is sent', async () => {
  const outcomes = await page.evaluate(async (module) => {
    const media = await import(module);
    const attempt = async (attachment) => {
      const calls = [];
      try {
        await media.uploadMedia(async (operation, options) => {
          calls.push(operation);
          return { media_begin: { upload_id: 'up' }, media_upload: null, media_finalize: { asset_id: 'as', status: 'ready', metadata: options?.body?.metadata } }[operation];
        }, attachment);
        return ['uploaded', calls];
      } catch (error) {
        return [error.message, calls];
      }
    };
    const probeOf = async (attachment) => {
      let metadata = null;
      await media.uploadMedia(async (operation, options) => {
        if (operation === 'media_finalize') metadata = options.body.metadata;
        return { media_begin: { upload_id: 'up' }, media_upload: null, media_finalize: { asset_id: 'as', status: 'ready' } }[operation];
      }, attachment);
      return metadata;
    };

    // A short clip recorded by the browser itself.
    const canvas = document.createElement('canvas');
    canvas.width = 16;
    canvas.height = 12;
    const drawing = canvas.getContext('2d');
    const recorder = new MediaRecorder(canvas.captureStream(10), { mimeType: 'video/webm' });
    const pieces = [];
    recorder.ondataavailable = (event) => pieces.push(event.data);
    const stopped = new Promise((resolve) => (recorder.onstop = resolve));
    recorder.start();
    for (let frame = 0; frame < 5; frame += 1) {
      drawing.fillStyle = frame % 2 ? '#f00' : '#00f';
      drawing.fillRect(0, 0, 16, 12);
      await new Promise((resolve) => setTimeout(resolve, 60));
    }
    recorder.stop();
    await stopped;
    const clip = { blob: new Blob(pieces, { type: 'video/webm' }), name: 'clip.webm', mime: 'video/webm', kind: 'video' };
    const clipMetadata = await probeOf(clip);

    // The same clip whose length the element cannot tell.
    const unknownLengths = [];
    for (const length of [Infinity, NaN, 0]) {
      Object.defineProperty(HTMLMediaElement.prototype, 'duration', { get: () => length, configurable: true });
      try {
        unknownLengths.push(await attempt(clip));
      } finally {
        delete HTMLMediaElement.prototype.duration;
      }
    }
    const junkPicture = { blob: new Blob(['not a picture'], { type: 'image/png' }), name: 'x.png', mime: 'image/png', kind: 'photo' };
    const junkVideo = { blob: new Blob(['not a video'], { type: 'video/webm' }), name: 'x.webm', mime: 'video/webm', kind: 'video' };
    return { clipMetadata, unknownLengths, picture: await attempt(junkPicture), video: await attempt(junkVideo) };
  }, mediaModule);
  assert.deepEqual(Object.keys(outcomes.clipMetadata), ['width', 'height', 'duration_millis']);
  assert.deepEqual([outcomes.clipMetadata.width, outcomes.clipMetadata.height], [16, 12]);
  assert.ok(Number.isSafeInteger(outcomes.clipMetadata.duration_millis) && outcomes.clipMetadata.duration_millis >= 1);
  assert.deepEqual(outcomes.unknownLengths, [['File rejected', []], ['File rejected', []], ['File rejected', []]]);
  assert.deepEqual(outcomes.picture, ['File rejected', []]);
  assert.deepEqual(outcomes.video, ['File rejected', []]);
});

test('base64 made by the browser reader round-trips through decodeMedia', async () => {
  const result = await page.evaluate(async (module) => {
    const media = await import(module);
    const bytes = Uint8Array.from({ length: 300 }, (_, index) => (index * 7) % 256);
    const text = await media.encodeBlob(new Blob([bytes], { type: 'application/pdf' }));
    const back = new Uint8Array(await media.decodeMedia({ bytes_base64: text, content_type: 'application/pdf' }).arrayBuffer());
    return [text.slice(0, 8), back.length, back.every((value, index) => value === bytes[index])];
  }, mediaModule);
  assert.deepEqual(result, ['AAcOFRwj', 300, true]);
});

test('a decoded avatar can be shown through an object URL under the page policy', async () => {
  const size = await page.evaluate(async (module) => {
    const media = await import(module);
    const canvas = document.createElement('canvas');
    canvas.width = 5;
    canvas.height = 9;
    const url = canvas.toDataURL('image/png');
    const blob = media.decodeMedia({ bytes_base64: url.slice(url.indexOf(',') + 1), content_type: 'image/png' });
    const image = new Image();
    image.src = URL.createObjectURL(blob);
    await image.decode();
    return [image.naturalWidth, image.naturalHeight];
  }, mediaModule);
  assert.deepEqual(size, [5, 9]);
});
