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
  let lines = [];
  let text = true;
  const cursor = {shown: false, row: 0, column: 0};
  let zoomed = false;

  // The largest 4:3 box in the stage, whatever the mode's pixel size (the
  // style sheet lays out the same box before any script runs, so nothing
  // moves when this one does); or, in a window taller than wide (a phone
  // upright), the zoom while a field is typed in where a text cell would be
  // too narrow to read. Menus, notices, the show and the end screen are
  // shown whole, and so is everything on a window on its side.
  function fit() {
    const w = stage.clientWidth, h = stage.clientHeight;
    const width = Math.min(w, Math.floor(h * 4 / 3));
    const field = document.activeElement === keys && innerHeight > innerWidth &&
                  width / kColumns < kReadableCell ? fieldAtCursor() : null;
    const zoom = field !== null;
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
    // Sideways: from the field's label to the cursor, if they fit; else the
    // cursor and as much of the label as fits before it.
    const cursorRight = (cursor.column + 2) * cellWidth;
    const labelLeft = Math.max(0, screen.labelStart(field.row, field.start) * cellWidth - cellWidth / 2);
    const x = cursorRight - labelLeft <= w ? labelLeft : cursorRight - w;
    const y = (cursor.row + 0.5) * cellHeight - (seenTop - box.top) - seenHeight / 2;
    canvas.style.left = -Math.round(Math.max(0, Math.min(x, kZoomWidth - w))) + 'px';
    canvas.style.top = (zoomHeight <= h ? Math.floor((h - zoomHeight) / 2)
                                         : -Math.round(Math.max(0, Math.min(y, zoomHeight - h)))) + 'px';
  }
  window.addEventListener('resize', fit);
  if (window.visualViewport) window.visualViewport.addEventListener('resize', fit);
  keys.addEventListener('focus', fit);
  keys.addEventListener('blur', fit);

  // What changed, said once the screen has been still for a moment. Each
  // announcement is a new line in the live region (the last few are kept):
  // a new screen's first lines; a field's label and what it holds when the
  // cursor comes to it, and what it holds as it is typed in; a menu's
  // highlighted item and its place; and whatever the page itself says
  // (a save, the end).
  const kKeptAnnouncements = 4;
  const fieldHint = stage.dataset.fieldCells || '';
  let announceTimer = null;
  let changedRows = new Set();
  let modeChanged = false;
  let cells = new Uint8Array(4000);
  let screen = null;
  let spokenField = null, spokenHighlight = null;
  let currentRow = null;

  function say(text) {
    const line = document.createElement('p');
    line.textContent = text;
    announcer.appendChild(line);
    while (announcer.childNodes.length > kKeptAnnouncements) announcer.firstChild.remove();
  }

  function firstLines(lines) {
    return lines.map(line => VPC_SPEECH.tidy(line)).filter(line => line !== '').slice(0, kAnnouncedLines);
  }

  function fieldWords(field) {
    return field.content === '' ? 'empty' : field.content;
  }

  function announce() {
    announceTimer = null;
    const said = [];
    if (!text) {
      said.push(showWords.textContent.split('. ')[0] + '.');
    } else {
      const newScreen = modeChanged || changedRows.size > kNewScreenRows;
      const field = cursor.shown ? screen.field(cursor.row, cursor.column) : null;
      const highlight = field === null ? screen.highlight() : null;
      markCurrent(highlight);
      // A form's rows are said field by field: a new screen's first lines
      // stop at its first field.
      if (newScreen) {
        let last = kRows;
        for (let row = 0; row < kRows; ++row) {
          if (screen.hasField(row, 0, kColumns - 1)) {
            last = row;
            break;
          }
        }
        said.push(...firstLines(rows.slice(0, last)));
      }
      if (field !== null) {
        const same = spokenField !== null && spokenField.row === field.row && spokenField.start === field.start;
        if (!same || newScreen) {
          said.push(screen.label(field.row, field.start) + ', ' + fieldWords(field));
        } else if (spokenField.content !== field.content) {
          said.push(fieldWords(field));
        }
      } else if (highlight !== null) {
        const key = highlight.row + ' ' + highlight.name;
        if (key !== spokenHighlight || newScreen)
          said.push(highlight.name + ', ' + highlight.place + ' of ' + highlight.count);
      } else if (!newScreen) {
        said.push(...firstLines([...changedRows].sort((a, b) => a - b).map(row => rows[row])));
      }
      spokenField = field;
      spokenHighlight = highlight === null ? null : highlight.row + ' ' + highlight.name;
    }
    changedRows = new Set();
    modeChanged = false;
    if (said.length > 0) say(said.join('\n'));
  }

  // The highlighted item is the current one in the page's text too.
  function markCurrent(highlight) {
    const row = highlight === null ? null : highlight.row;
    if (row === currentRow) return;
    if (currentRow !== null) rowElements[currentRow].removeAttribute('aria-current');
    if (row !== null) rowElements[row].setAttribute('aria-current', 'true');
    currentRow = row;
  }

  function noteChange() {
    if (announceTimer !== null) clearTimeout(announceTimer);
    announceTimer = setTimeout(announce, kAnnounceDelayMs);
  }

  // From web.cpp (vpc_text_screen): the rows when a character changed, the
  // cells, and whether an attribute changed (a highlight moved).
  function update(newRows, isText, cursorShown, cursorRow, cursorColumn, cellsNow, attributesChanged) {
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
    const moved = cursorShown !== cursor.shown || cursorRow !== cursor.row || cursorColumn !== cursor.column;
    cursor.shown = cursorShown;
    cursor.row = cursorRow;
    cursor.column = cursorColumn;
    if (text && cellsNow !== null) cells = cellsNow.slice();
    if (newRows !== null) lines = newRows.split('\n').slice(0, kRows);
    if (text && (newRows !== null || attributesChanged)) {
      screen = new VPC_SPEECH.Screen(cells, lines, fieldHint);
      const shown = [];
      for (let row = 0; row < kRows; ++row) shown.push(screen.rowText(row));
      for (let row = 0; row < kRows; ++row) {
        if (shown[row] === rows[row]) continue;
        rowElements[row].textContent = shown[row];
        changedRows.add(row);
      }
      rows = shown;
      noteChange();
    } else if (text && moved && screen !== null) {
      noteChange();
    }
    VPC_CHOICES.offer(text && screen !== null ? VPC_SPEECH.choices(rows) : []);
    fit();
  }

  // The field the cursor stands in, for the zoom.
  function fieldAtCursor() {
    return text && cursor.shown && screen !== null ? screen.field(cursor.row, cursor.column) : null;
  }

  vpc.zoomed = function() {
    return zoomed;
  };
  vpc.cursor = function() {
    return {shown: cursor.shown, row: cursor.row, column: cursor.column};
  };

  fit();

  return {fit: fit, update: update, say: say};
})();
