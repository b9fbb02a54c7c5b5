// @ts-check
// The page's side of binary content: which local files may be attached, clean file names, base64 for
// the gateway, typed blobs from binary gateway replies, and the three-step upload of an attachment with
// its metadata and the wait until the gateway reports the asset ready. Never touches the network: every
// step is a gateway operation the caller passes in. Keeps no state; nothing runs at import.
//
// The tables list only content types that the native upload accepts, so a file the upload would refuse
// is refused here, before anything is sent.

/** @typedef {import('../../types/contract').GatewayOptions} GatewayOptions */

/** @typedef {'file' | 'photo' | 'video' | 'voice'} MediaKind */

/**
 * A file or voice clip staged in a draft: its bytes, name, content type and kind, the metadata a voice
 * clip brings, and the asset once uploaded (kept so a resend uploads nothing twice).
 * @typedef {{ blob: Blob, name: string, mime: string, kind: MediaKind, metadata?: Record<string, unknown>, asset?: UploadedAsset }} StagedFile
 */

/** @typedef {{ media_id: string, kind: MediaKind }} UploadedAsset */

/**
 * A gateway operation as the caller runs it; the reply is the service's JSON, checked here.
 * @typedef {(operation: string, options?: GatewayOptions) => Promise<any>} MediaRequest
 */

export const photoTypes = Object.freeze({ jpg: 'image/jpeg', jpeg: 'image/jpeg', png: 'image/png', webp: 'image/webp' });
export const videoTypes = Object.freeze({ mp4: 'video/mp4', webm: 'video/webm' });
export const documentTypes = Object.freeze({ pdf: 'application/pdf', txt: 'text/plain' });
export const voiceTypes = Object.freeze(['audio/mp4', 'audio/ogg', 'audio/webm', 'audio/wav', 'audio/mpeg']);
export const availableTypes = Object.freeze([
  ...new Set([...Object.values(photoTypes), ...Object.values(videoTypes), ...Object.values(documentTypes), ...voiceTypes]),
]);

export const maximumSize = 25 * 1024 * 1024;
const maximumBase64 = Math.ceil(maximumSize / 3) * 4;
const nameLimit = 100;
const probeTimeout = 7000;
const readinessPolls = 10;
const readinessDelay = 600;

/** @param {Readonly<Record<string, string>>} table */
const accepted = (table) => Object.keys(table).map((extension) => `.${extension}`);
export const acceptFiles = [...accepted(documentTypes), ...accepted(photoTypes), ...accepted(videoTypes)].join(',');
export const acceptAvatar = accepted(photoTypes).join(',');

const refusedCharacters = /[<>:"/\\|?*\p{Cc}]/gu;

// Cuts text to at most `limit` UTF-16 units without splitting a surrogate pair.
/**
 * @param {string} text
 * @param {number} limit
 */
function cutText(text, limit) {
  if (text.length <= limit) return text;
  const end = /[\uD800-\uDBFF]/.test(text[limit - 1]) ? limit - 1 : limit;
  return text.slice(0, end);
}

// Long names lose characters from their stem, so the extension survives. A name without a dot, or
// whose extension alone does not fit, is cut as a whole.
/** @param {string} name */
function shorten(name) {
  if (name.length <= nameLimit) return name;
  const dot = name.lastIndexOf('.');
  const extension = dot > 0 ? name.slice(dot) : '';
  if (extension && extension.length < nameLimit) {
    const stem = cutText(name.slice(0, dot), nameLimit - extension.length);
    if (stem) return stem + extension;
  }
  return cutText(name, nameLimit);
}

/**
 * @param {unknown} value
 * @returns {string}
 */
export function cleanFilename(value, fallback = 'attachment') {
  if (typeof value !== 'string') return fallback;
  // Lone surrogates cannot travel as JSON text to the native side; they become U+FFFD first.
  const wellFormed = typeof value.toWellFormed === 'function' ? value.toWellFormed() : value;
  const name = shorten(wellFormed.replace(refusedCharacters, '_').trim());
  return name === '' || name === '.' || name === '..' ? fallback : name;
}

/** @param {number} size */
function validSize(size) {
  return Number.isInteger(size) && size >= 1 && size <= maximumSize;
}

/**
 * @param {string} extension
 * @returns {{ kind: MediaKind, mime: string } | null}
 */
function tableType(extension) {
  /** @type {[MediaKind, Readonly<Record<string, string>>][]} */
  const tables = [['photo', photoTypes], ['video', videoTypes], ['file', documentTypes]];
  for (const [kind, table] of tables) {
    if (Object.hasOwn(table, extension)) return { kind, mime: table[extension] };
  }
  return null;
}

/** @param {unknown} value */
function mediaType(value) {
  return typeof value === 'string' ? value.split(';')[0].trim().toLowerCase() : '';
}

/**
 * The staged file for a chosen one, or null when its size, name or type is refused.
 * @param {unknown} file
 * @returns {StagedFile | null}
 */
export function inspectFile(file) {
  if (!(file instanceof Blob) || !validSize(file.size)) return null;
  const name = cleanFilename(/** @type {File} */ (file).name);
  const dot = name.lastIndexOf('.');
  const extension = (dot >= 0 ? name.slice(dot + 1) : name).toLowerCase();
  const listed = tableType(extension);
  if (!listed) return null;
  const declared = mediaType(file.type);
  if (declared && declared !== listed.mime && declared !== 'application/octet-stream') return null;
  return { blob: file, name, mime: listed.mime, kind: listed.kind };
}

/**
 * @param {unknown} blob
 * @returns {Promise<string>} the bytes in base64
 */
export function encodeBlob(blob) {
  if (!(blob instanceof Blob) || !validSize(blob.size)) return Promise.reject(new Error('File rejected'));
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => {
      const text = reader.result;
      const comma = typeof text === 'string' && text.startsWith('data:') ? text.indexOf(',') : -1;
      if (comma < 0) reject(new Error('File unavailable'));
      else resolve(/** @type {string} */ (text).slice(comma + 1));
    };
    reader.onerror = () => reject(new Error('File unavailable'));
    reader.readAsDataURL(blob);
  });
}

/**
 * A typed blob of a binary gateway reply (`bytes_base64` and `content_type`); throws for anything else.
 * @param {any} value the service's reply
 * @returns {Blob}
 */
export function decodeMedia(value) {
  const text = value?.bytes_base64;
  if (typeof text !== 'string' || text.length > maximumBase64) throw new Error('File unavailable');
  const type = mediaType(value.content_type);
  if (!availableTypes.includes(type)) throw new Error('File rejected');
  let binary;
  try {
    binary = atob(text);
  } catch {
    throw new Error('File unavailable');
  }
  const bytes = new Uint8Array(binary.length);
  for (let index = 0; index < binary.length; index += 1) bytes[index] = binary.charCodeAt(index);
  return new Blob([bytes], { type });
}

// Loads a picture or a video through an object URL and reads its dimensions (and a video's length).
// The URL is revoked before the probe answers, whatever the outcome.
/**
 * @param {Blob} blob
 * @param {'photo' | 'video'} kind
 * @returns {Promise<Record<string, number>>}
 */
function probe(blob, kind) {
  return new Promise((resolve, reject) => {
    const url = URL.createObjectURL(blob);
    /** @type {any} one of two element kinds, used by the members of its kind only */
    const media = kind === 'photo' ? new Image() : document.createElement('video');
    /** @type {ReturnType<typeof setTimeout> | undefined} */
    let timer;
    /** @param {Record<string, number> | null} result */
    const finish = (result) => {
      clearTimeout(timer);
      media.onload = media.onloadedmetadata = media.onerror = null;
      URL.revokeObjectURL(url);
      if (kind === 'video') {
        media.removeAttribute('src');
        media.load();
      }
      if (result) resolve(result);
      else reject(new Error('File rejected'));
    };
    /**
     * @param {number} width
     * @param {number} height
     */
    const sized = (width, height, extra = {}) =>
      Number.isFinite(width) && Number.isFinite(height) && width >= 1 && height >= 1 ? { width, height, ...extra } : null;
    timer = setTimeout(() => finish(null), probeTimeout);
    media.onerror = () => finish(null);
    if (kind === 'photo') {
      media.onload = () => finish(sized(media.naturalWidth, media.naturalHeight));
    } else {
      media.preload = 'metadata';
      media.onloadedmetadata = () => {
        const duration = Math.round(media.duration * 1000);
        finish(Number.isSafeInteger(duration) && duration >= 1 ? sized(media.videoWidth, media.videoHeight, { duration_millis: duration }) : null);
      };
    }
    media.src = url;
  });
}

/**
 * @param {StagedFile} attachment
 * @returns {Promise<Record<string, unknown>>}
 */
async function metadataOf(attachment) {
  if (attachment.kind === 'photo' || attachment.kind === 'video') return probe(attachment.blob, attachment.kind);
  return attachment.metadata && typeof attachment.metadata === 'object' ? attachment.metadata : {};
}

/** @param {number} milliseconds */
const wait = (milliseconds) => new Promise((resolve) => setTimeout(resolve, milliseconds));

/**
 * Uploads the staged file and waits until the gateway reports its asset ready. `relevant` throws when
 * the upload no longer matters; it is asked after every step.
 * @param {MediaRequest} request
 * @param {StagedFile} attachment
 * @param {() => void} [relevant]
 * @returns {Promise<UploadedAsset>}
 */
export async function uploadMedia(request, attachment, relevant) {
  const check = () => {
    if (typeof relevant === 'function') relevant();
  };
  const { blob, kind, mime, name } = attachment;
  const size = blob.size;
  const named = kind === 'file';

  check();
  const metadata = await metadataOf(attachment);
  check();

  const begun = await request('media_begin', {
    body: named ? { kind, filename: name, declared_size_bytes: size } : { kind, declared_size_bytes: size },
  });
  check();
  const uploadId = begun?.upload_id;
  if (typeof uploadId !== 'string') throw new Error('File rejected');
  if (Number.isFinite(begun.max_size_bytes) && begun.max_size_bytes < size) throw new Error('File rejected');

  const bytes = await encodeBlob(blob);
  check();
  await request('media_upload', { params: { upload_id: uploadId }, body: { bytes_base64: bytes, content_type: mime } });
  check();

  const finalized = await request('media_finalize', {
    params: { upload_id: uploadId },
    body: named ? { size_bytes: size, mime_type: mime, metadata, filename: name } : { size_bytes: size, mime_type: mime, metadata },
  });
  check();
  const assetId = finalized?.asset_id;
  if (typeof assetId !== 'string' || assetId === '' || finalized.status === 'failed') throw new Error('File unavailable');
  const asset = { media_id: assetId, kind };
  if (finalized.status === 'ready') return asset;

  for (let poll = 0; poll < readinessPolls; poll += 1) {
    await wait(readinessDelay);
    check();
    const state = await request('media_metadata', { params: { asset_id: assetId } });
    check();
    if (state?.status === 'ready') return asset;
    if (state?.status === 'failed') break;
  }
  throw new Error('File unavailable');
}
