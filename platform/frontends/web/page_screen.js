// The screen's layout and its text: the canvas fitted to the stage (on a
// narrow screen, while text is typed, zoomed to readable cells around the
// cursor), and the text screen as text in the page for screen readers, with a
// live region saying briefly what changed. web.cpp hands the text over only
// when the characters, the mode or the cursor changed (vpc_text_screen).
//
// window.vpc gets, for tests:
//   vpc.zoomed()      whether the screen is zoomed around the cursor now
//   vpc.cursor()      {shown, row, column} as the page last heard of them
var VPC_SCREEN = (function() {
  'use strict';
  const kRows = 25, kColumns = 80;
  // A text cell narrower than this is hard to read while typing; zoomed, the
  // text modes' 720 dots are shown one CSS pixel each (9 px a cell).
  const kReadableCell = 8, kZoomWidth = 720;
  // Changes within this time are announced together, once the screen is
  // still: a screen drawn line by line is one announcement.
  const kAnnounceDelayMs = 400;
  // A change to more rows than this is a new screen: its first lines are
  // announced rather than the rows that changed.
  const kNewScreenRows = 2, kAnnouncedLines = 3;

  const canvas = document.getElementById('screen');
  const stage = document.getElementById('stage');
  const keys = document.getElementById('keys');
  const mirror = document.getElementById('screen-text');
  const showWords = document.getElementById('show-words');
  const announcer = document.getElementById('announce');

  const rowElements = [];
  for (let row = 0; row < kRows; ++row) {
    const element = document.createElement('div');
    mirror.appendChild(element);
    rowElements.push(element);
  }
  let rows = [];
  let text = true;
  const cursor = {shown: false, row: 0, column: 0};
  let zoomed = false;

  // The largest 4:3 box in the stage, whatever the mode's pixel size; or,
  // in a window taller than wide (a phone upright), the zoom while text is
  // typed where a text cell would be too narrow to read. A window on its side
  // always shows the whole screen.
  function fit() {
    const w = stage.clientWidth, h = stage.clientHeight;
    const width = Math.min(w, Math.floor(h * 4 / 3));
    const zoom = text && cursor.shown && document.activeElement === keys &&
                 innerHeight > innerWidth && width / kColumns < kReadableCell;
    if (zoom !== zoomed) {
      zoomed = zoom;
      stage.classList.toggle('zoomed', zoom);
    }
    if (!zoom) {
      canvas.style.width = width + 'px';
      canvas.style.height = Math.floor(width * 3 / 4) + 'px';
      canvas.style.left = canvas.style.top = '';
      return;
    }
    const zoomHeight = kZoomWidth * 3 / 4;
    canvas.style.width = kZoomWidth + 'px';
    canvas.style.height = zoomHeight + 'px';
    // The part of the stage the visitor sees: a phone's keyboard may cover
    // the bottom of the window.
    const box = stage.getBoundingClientRect();
    const view = window.visualViewport;
    const viewTop = view ? view.offsetTop : 0, viewHeight = view ? view.height : innerHeight;
    const seenTop = Math.max(box.top, viewTop);
    const seenHeight = Math.max(0, Math.min(box.bottom, viewTop + viewHeight) - seenTop);
    const cellWidth = kZoomWidth / kColumns, cellHeight = zoomHeight / kRows;
    const x = (cursor.column + 0.5) * cellWidth - w / 2;
    const y = (cursor.row + 0.5) * cellHeight - (seenTop - box.top) - seenHeight / 2;
    canvas.style.left = -Math.round(Math.max(0, Math.min(x, kZoomWidth - w))) + 'px';
    canvas.style.top = (zoomHeight <= h ? Math.floor((h - zoomHeight) / 2)
                                         : -Math.round(Math.max(0, Math.min(y, zoomHeight - h)))) + 'px';
  }
  window.addEventListener('resize', fit);
  if (window.visualViewport) window.visualViewport.addEventListener('resize', fit);
  keys.addEventListener('focus', fit);
  keys.addEventListener('blur', fit);
  fit();

  // What changed, said once the screen has been still for a moment.
  let announceTimer = null;
  let changedRows = new Set();
  let modeChanged = false;

  function firstLines(lines) {
    return lines.map(line => line.trim()).filter(line => line !== '').slice(0, kAnnouncedLines);
  }

  function announce() {
    announceTimer = null;
    let said;
    if (!text) {
      said = [showWords.textContent.split('. ')[0] + '.'];
    } else if (modeChanged || changedRows.size > kNewScreenRows) {
      said = firstLines(rows);
    } else {
      said = firstLines([...changedRows].sort((a, b) => a - b).map(row => rows[row]));
    }
    changedRows = new Set();
    modeChanged = false;
    if (said.length > 0) announcer.textContent = said.join('\n');
  }

  function noteChange() {
    if (announceTimer !== null) clearTimeout(announceTimer);
    announceTimer = setTimeout(announce, kAnnounceDelayMs);
  }

  function update(newRows, isText, cursorShown, cursorRow, cursorColumn) {
    if (isText !== text) {
      text = isText;
      modeChanged = true;
      mirror.hidden = !text;
      showWords.hidden = text;
      if (!text) {
        showWords.textContent = typeof _vpc_show_words === 'function'
            ? UTF8ToString(_vpc_show_words()) : 'A picture in graphics mode.';
      }
      noteChange();
    }
    if (newRows !== null) {
      const lines = newRows.split('\n').slice(0, kRows).map(line => line.trimEnd());
      for (let row = 0; row < kRows; ++row) {
        if (lines[row] === rows[row]) continue;
        rowElements[row].textContent = lines[row];
        changedRows.add(row);
      }
      rows = lines;
      noteChange();
    }
    cursor.shown = cursorShown;
    cursor.row = cursorRow;
    cursor.column = cursorColumn;
    fit();
  }

  vpc.zoomed = function() {
    return zoomed;
  };
  vpc.cursor = function() {
    return {shown: cursor.shown, row: cursor.row, column: cursor.column};
  };

  return {fit: fit, update: update};
})();
