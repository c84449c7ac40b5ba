// What a text screen says to a screen reader, read from the screen alone:
// its characters, attributes and cursor, as any program draws them. Used by
// page_screen.js for the live region and the page's text of the screen.
//
// - A field is where the cursor stands among field cells: blank cells and
//   typed text, which the page's one hint names (data-field-cells on the
//   stage: the blank cell's character and attribute, and the typed text's
//   attribute, in hex, as "FE08 0F"; none for a program without fields).
//   Its label is the words left of it on its row, back to the previous
//   field's bracket or the frame (never the other column), completed from
//   the text above it where the row alone does not say it.
// - A menu's highlight is the one row of a list whose marker cells (the same
//   character down a column) have attributes of their own.
// - Character 254 is a marker or a blank, never a word; letter-spaced words
//   ("r e c r u i t i n g") are read as words.
var VPC_SPEECH = (function() {
  'use strict';
  const kRows = 25, kColumns = 80;
  const kMarker = 0xFE;

  function isFrame(c) {
    return c >= 0xB0 && c <= 0xDF;
  }

  // "r e c r u i t i n g   a p p" -> "recruiting app".
  function unspaced(text) {
    return text.replace(/(?:^|(?<= ))\p{L}(?: \p{L}){2,}(?= |$)/gu, word => word.replace(/ /g, ''));
  }

  function tidy(text) {
    return unspaced(text.replace(/\s+/g, ' ').trim());
  }

  // One screen: cells (4000 bytes, character and attribute) and the text of
  // each cell (code points from web.cpp's rows, frames already spaces).
  function Screen(cells, lines, hint) {
    this.cells = cells;
    this.texts = lines.map(line => [...line.padEnd(kColumns)]);
    const parts = (hint || '').trim().split(/\s+/);
    this.blank = parts[0] && parts[0].length === 4 ? parseInt(parts[0], 16) : -1;
    this.typed = parts[1] ? parseInt(parts[1], 16) : -1;
  }
  Screen.prototype.char = function(row, column) {
    return this.cells[(row * kColumns + column) * 2];
  };
  Screen.prototype.attribute = function(row, column) {
    return this.cells[(row * kColumns + column) * 2 + 1];
  };
  Screen.prototype.isBlank = function(row, column) {
    return this.blank >= 0 && (this.char(row, column) << 8 | this.attribute(row, column)) === this.blank;
  };
  Screen.prototype.isFieldCell = function(row, column) {
    return this.isBlank(row, column) || (this.typed >= 0 && this.attribute(row, column) === this.typed);
  };
  // What a cell reads as: markers and blanks as spaces.
  Screen.prototype.cellText = function(row, column) {
    return this.char(row, column) === kMarker ? ' ' : this.texts[row][column];
  };
  Screen.prototype.words = function(row, from, to) {
    let text = '';
    for (let column = Math.max(0, from); column <= Math.min(to, kColumns - 1); ++column)
      text += this.cellText(row, column);
    return tidy(text);
  };
  // The row's text as read: what the page's text of the screen holds.
  Screen.prototype.rowText = function(row) {
    let text = '';
    for (let column = 0; column < kColumns; ++column) text += this.cellText(row, column);
    return unspaced(text.trimEnd());
  };
  // The columns between the frame characters around `column`.
  Screen.prototype.span = function(row, column) {
    let left = column, right = column;
    while (left > 0 && !isFrame(this.char(row, left - 1))) --left;
    while (right < kColumns - 1 && !isFrame(this.char(row, right + 1))) ++right;
    return [left, right];
  };

  // The field the cursor stands in: {row, start, end, content}, or null.
  Screen.prototype.field = function(row, column) {
    if (this.blank < 0 || row < 0 || row >= kRows || column < 0 || column > kColumns) return null;
    const inField = column < kColumns && this.isBlank(row, column);
    const after = column > 0 && this.isFieldCell(row, column - 1) && !this.isBlank(row, column - 1);
    if (!inField && !after) return null;
    let start = column;
    while (start > 0 && this.isFieldCell(row, start - 1) && !this.isBlank(row, start - 1)) --start;
    let end = column;
    while (end < kColumns && this.isBlank(row, end)) ++end;
    let content = '';
    for (let c = start; c < column; ++c) content += this.texts[row][c];
    return {row: row, start: start, end: end, content: content.trimEnd()};
  };

  // Fields on a row within [left, right]: their first columns, each after
  // its bracket or the separator from the field before.
  Screen.prototype.fieldStarts = function(row, left, right) {
    const starts = [];
    for (let column = Math.max(left, 1); column <= right; ++column) {
      const before = this.char(row, column - 1);
      if (this.isFieldCell(row, column) && (before === 0x5B || before === 0xFA || before === 0xF9))
        starts.push(column);
    }
    return starts;
  };

  // The words before a field on its row: {text, after}, `after` being the
  // field before it on the row when the words follow its bracket, or
  // {part} when only a separator parts it from the field before (a phone
  // number's groups).
  Screen.prototype.ownWords = function(row, start, left) {
    let column = start - 1;
    if (column >= left && this.char(row, column) === 0x5B) --column;  // [
    let k = column;
    while (k >= left && (this.char(row, k) === 0x20 || this.char(row, k) === 0xFA || this.char(row, k) === 0xF9)) --k;
    if (k >= left && this.isFieldCell(row, k) && this.char(row, k) !== 0x5D) {
      let s = k;
      while (s > left && this.isFieldCell(row, s - 1)) --s;
      return {part: s};
    }
    let b = column;
    while (b >= left && this.char(row, b) !== 0x5D) --b;  // ]
    let after = null;
    if (b >= left) {
      let s = b - 1;
      while (s > left && this.isFieldCell(row, s - 1)) --s;
      if (this.isFieldCell(row, s)) after = s;
    }
    return {text: this.words(row, b + 1, column).replace(/^[^\p{L}\p{N}#]+/u, ''), after: after};
  };

  Screen.prototype.hasField = function(row, left, right) {
    return row >= 0 && row < kRows && this.fieldStarts(row, left, right).length > 0;
  };

  // The text above a field in its column: the nearest lines with words and
  // no field.
  Screen.prototype.paragraph = function(row, left, right) {
    let r = row - 1;
    while (r >= 0 && this.hasField(r, left, right)) --r;
    const lines = [];
    for (; r >= 0 && !this.hasField(r, left, right); --r) {
      const words = this.words(r, left, right);
      if (words === '') break;
      lines.unshift(words);
    }
    return lines.join(' ').replace(/:$/, '');
  };

  // The field's label, as said when the cursor comes to it.
  Screen.prototype.label = function(row, start) {
    const [left, right] = this.span(row, start);
    const own = this.ownWords(row, start, left);
    if (own.part !== undefined) {
      let part = 2, s = own.part;
      for (let o = this.ownWords(row, s, left); o.part !== undefined; o = this.ownWords(row, s, left)) {
        s = o.part;
        ++part;
      }
      return this.label(row, s) + ', part ' + part;
    }
    if (own.text === '') {
      // A field with no words of its own goes on from the fields above it.
      let top = row, starts = [];
      while (top > 0 && this.hasField(top - 1, left, right)) {
        --top;
        starts = this.fieldStarts(top, left, right);
        if (this.ownWords(top, starts[0], left).text !== '') break;
      }
      const base = top === row ? this.paragraph(row, left, right) : this.label(top, starts[starts.length - 1]);
      return base.replace(/, line 1$/, '') + ', line ' + (row - top + 1);
    }
    let base;
    if (/^\p{Lu}/u.test(own.text)) {
      base = own.text;
    } else if (own.after !== null) {
      base = this.label(row, own.after).replace(/, line 1$/, '') + ' ' + own.text;
    } else {
      base = (this.paragraph(row, left, right) + ' ' + own.text).trim();
    }
    const below = row + 1 < kRows && this.fieldStarts(row + 1, left, right);
    if (below && below.length > 0 && this.ownWords(row + 1, below[0], left).text === '')
      return base + ', line 1';
    return base;
  };

  // Where the words of a field's row begin before it: what the zoom keeps
  // in view with the field.
  Screen.prototype.labelStart = function(row, start) {
    const [left] = this.span(row, start);
    let b = start - 1;
    while (b >= left && this.char(row, b) !== 0x5D) --b;
    let c = b + 1;
    while (c < start && this.cellText(row, c) === ' ') ++c;
    return c;
  };

  // The highlighted item of a menu: {row, name, place, count}, or null. A
  // list is a run of rows with the same marker character in a column; the
  // highlight is the one row whose attributes there differ from the rest,
  // which agree.
  Screen.prototype.highlight = function() {
    for (let column = 0; column < kColumns; ++column) {
      let top = 0;
      while (top < kRows) {
        const c = this.char(top, column);
        let bottom = top;
        while (bottom + 1 < kRows && this.char(bottom + 1, column) === c) ++bottom;
        const count = bottom - top + 1;
        if (c === kMarker && count >= 2) {
          const found = this.odd(top, bottom, column);
          if (found !== null) return found;
        }
        top = bottom + 1;
      }
    }
    return null;
  };
  Screen.prototype.odd = function(top, bottom, column) {
    const count = bottom - top + 1;
    for (let row = top; row <= bottom; ++row) {
      const others = [];
      for (let r = top; r <= bottom; ++r)
        if (r !== row) others.push(this.attribute(r, column));
      if (!others.every(a => a === others[0]) || this.attribute(row, column) === others[0]) continue;
      if (count === 2) return null;  // two rows: which one is the odd one is not said
      // The name: the words after the marker cells, up to the frame.
      let c = column;
      while (c < kColumns && this.char(row, c) !== 0x20) ++c;
      const [, right] = this.span(row, c);
      const name = this.words(row, c, right);
      if (name === '') return null;
      return {row: row, name: name, place: row - top + 1, count: count};
    }
    return null;
  };

  // Choices by letter, a line each ("a.    Web Audio"), when at least two
  // lines offer one: [{letter, name}]. A numbered line before a field
  // ("1.  [...]") is no choice: a choice's name is words.
  function choices(lines) {
    const found = [];
    for (const line of lines) {
      const match = /^\s*([a-z0-9])\.\s+(\p{L}.*?)\s*$/iu.exec(line);
      if (match) found.push({letter: match[1], name: match[2]});
    }
    return found.length >= 2 ? found : [];
  }

  return {Screen: Screen, choices: choices, tidy: tidy};
})();
