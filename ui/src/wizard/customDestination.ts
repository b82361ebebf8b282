import type { CustomDestination } from '../types/arguments';

export const CUSTOM_URL_INVALID =
  'Enter an address that starts with rtmp:// or rtmps://, names a server and holds no spaces, such as rtmp://server/app.';

// Only RTMP and RTMPS with a host can be pushed to: anything else would read Live on the card
// while ffmpeg fails and restarts.
export function customUrlProblem(text: string): string | null {
  const url = text.trim();
  if (/\s/.test(url)) return CUSTOM_URL_INVALID;
  let parsed: URL;
  try {
    parsed = new URL(url);
  } catch {
    return CUSTOM_URL_INVALID;
  }
  // lower case as written: ffmpeg looks its protocols up by their exact names
  if (!/^rtmps?:\/\//.test(url) || parsed.hostname === '') {
    return CUSTOM_URL_INVALID;
  }
  return null;
}

export const CUSTOM_DESTINATION_PROMPT = {
  title: 'Add custom destination',
  message: 'Stream to any RTMP endpoint.',
  multiField: [
    { name: 'url', label: 'RTMP URL', placeholder: 'rtmp://server/app', required: true },
    // a stream key: masked like every other key field of the page
    { name: 'key', label: 'Stream key (optional)', placeholder: 'stream-key', required: false, type: 'password' },
  ],
  confirmLabel: 'Add',
  validate: (fields: Record<string, string>) => customUrlProblem(fields.url ?? ''),
};

// The answer of the "Add custom destination" prompt as a destination, or null when it adds nothing.
export function customDestinationFromAnswer(answer: unknown): CustomDestination | null {
  if (!answer || typeof answer !== 'object') return null;
  const fields = answer as Record<string, unknown>;
  const url = typeof fields.url === 'string' ? fields.url.trim() : '';
  if (url === '' || customUrlProblem(url)) return null;
  const key = typeof fields.key === 'string' ? fields.key.trim() : '';
  return { url, key };
}
