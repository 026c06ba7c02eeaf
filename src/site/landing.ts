// The landing page's one script, loaded in the head so that it runs before anything is shown.
//
// An invite link may point at the site's root; the client page is what understands it, so the
// landing page hands the whole address over and steps out of the history.

// The desktop package that this site offers, as a path under its download/ folder, fixed when
// the site is built. Asking the server at run time whether the file is there would cost every
// visitor a request, and a missing file would be a failed load in every visitor's console.
declare const __DESKTOP_DOWNLOAD__: string;

function forwardInvite(): boolean {
  // The same rule by which the client page picks the identifier up.
  if (!/[#&]add=/.test(location.hash)) return false;
  location.replace(`app${location.search}${location.hash}`);
  return true;
}

function offerDownload(): void {
  const link = document.getElementById('download');
  if (link instanceof HTMLAnchorElement && __DESKTOP_DOWNLOAD__ !== '') {
    link.href = __DESKTOP_DOWNLOAD__;
    link.setAttribute('download', '');
  }
}

// An invite opened while the landing page is already showing changes only the fragment, which
// loads nothing new.
window.addEventListener('hashchange', forwardInvite);

if (!forwardInvite()) {
  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', offerDownload, { once: true });
  } else {
    offerDownload();
  }
}
