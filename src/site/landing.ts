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

// The page as served says there is no package, which stays true when this script does not run;
// a site built with one turns its buttons into downloads here.
function offerDownload(): void {
  if (__DESKTOP_DOWNLOAD__ === '') return;
  const link = document.getElementById('download');
  if (link instanceof HTMLAnchorElement) {
    link.href = __DESKTOP_DOWNLOAD__;
    link.setAttribute('download', '');
    link.textContent = '下载 Linux 版';
  }
  for (const offer of document.querySelectorAll('[data-offer="desktop"]')) {
    offer.textContent = '下载 Linux 版';
  }
  document.getElementById('install-note')?.removeAttribute('hidden');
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
