// Which link addresses a message may carry into the page. Everything else is
// shown as the link's text.

export const MAX_HREF_CHARS = 2048;

// C0 controls and space, DEL and the C1 controls, the line and paragraph separators.
const FORBIDDEN = /[\u0000-\u0020\u007f-\u009f\u2028\u2029]/;
const MAIL_ADDRESS = /^[^@\s]+@[^@\s]+$/;

// The normalised address when `href` may be linked, else null.
export function checkHref(href: unknown): string | null {
  if (typeof href !== 'string' || href.length < 1 || href.length > MAX_HREF_CHARS || FORBIDDEN.test(href)) return null;
  let url: URL;
  try {
    url = new URL(href);
  } catch {
    return null;
  }
  if (url.username !== '' || url.password !== '') return null;
  switch (url.protocol) {
    case 'http:':
    case 'https:':
      return url.hostname === '' ? null : url.href;
    case 'mailto:': {
      let address: string;
      try {
        address = decodeURIComponent(url.pathname);
      } catch {
        return null;
      }
      return MAIL_ADDRESS.test(address) ? url.href : null;
    }
    default:
      return null;
  }
}

export const isMailto = (href: string) => href.startsWith('mailto:');

// The address a mailto link shows as its tooltip.
export function mailAddress(href: string): string {
  try {
    return decodeURIComponent(new URL(href).pathname);
  } catch {
    return href;
  }
}
