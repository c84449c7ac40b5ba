// Keys and text for the program: the page's keyboard events by web.cpp's map
// (vpc_key), the text of input methods, phone keyboards and pastes as code
// page 437 by the same map as the native front ends (vpc_type), and the row
// of keys a phone keyboard lacks. Keys the program takes are kept from the
// browser (no scrolling, no navigation); Tab, and any key while a link or
// button has the focus, stay the browser's, so the page can be used from the
// keyboard alone.
//
// The text arrives in the unseen text area over the screen (#keys): a tap on
// the screen focuses it, which raises a phone's keyboard. A composed
// character is typed once, when the input method commits it.
//
// window.vpc gets, for tests:
//   vpc.typing()      characters of a paste still waiting for the program
var VPC_INPUT = (function() {
  'use strict';
  const kShift = 1, kCtrl = 2, kAlt = 4;
  const kTyped = 0, kRefused = 1, kLater = 2;  // vpc_type's answers
  const kKeyRefused = 2;                       // vpc_key's, for a character
  const kNoticeMs = 8000;

  const keys = document.getElementById('keys');
  const notice = document.getElementById('notice');
  const canvas = document.getElementById('screen');

  function ready() {
    return !vpc.ended && runtimeInitialized && typeof _vpc_key === 'function';
  }

  // Says which characters cannot be typed, by themselves and by their number.
  let noticeTimer = null;

  function sayRefused(characters) {
    const named = [...new Set(characters)].map(
        c => '"' + c + '" (U+' + c.codePointAt(0).toString(16).toUpperCase().padStart(4, '0') + ')');
    notice.textContent = (named.length === 1 ? named[0] + ' cannot be typed here: it is'
                                              : named.join(', ') + ' cannot be typed here: they are') +
                         ' not in the PC\'s character set (code page 437).';
    if (noticeTimer !== null) clearTimeout(noticeTimer);
    noticeTimer = setTimeout(function() {
      notice.textContent = '';
      noticeTimer = null;
    }, kNoticeMs);
  }

  // A key by its KeyboardEvent.key name; whether the program took it.
  function pressKey(name, modifiers) {
    VPC.resumeAudio();
    if (!ready()) return false;
    stringToUTF8(name, _vpc_key_name(), 64);
    const taken = _vpc_key(modifiers);
    if (taken === 0) return false;
    if (taken === kKeyRefused) sayRefused([name]);
    VPC.keyTaken();
    return true;
  }

  // Text goes to the program a character at a time, as it takes them: a long
  // paste waits here, not in its keyboard buffer, which would overflow.
  let waiting = [];

  function typeWaiting() {
    if (!ready()) return;
    const refused = [];
    let typed = false;
    while (waiting.length > 0) {
      const c = waiting[0];
      const answer = _vpc_type(c.codePointAt(0));
      if (answer === kLater) break;
      waiting.shift();
      if (answer === kTyped) typed = true;
      if (answer === kRefused) refused.push(c);
    }
    if (refused.length > 0) sayRefused(refused);
    if (typed) VPC.keyTaken();
  }

  function typeText(text) {
    VPC.resumeAudio();
    if (!ready() || text === '') return;
    // A line break is one Enter; an accent typed as a combining mark joins
    // its letter, as code page 437 has the letter whole.
    waiting.push(...text.replace(/\r\n?/g, '\n').normalize('NFC'));
    typeWaiting();
  }

  // The text area keeps nothing: what arrives is typed and taken out, except
  // while an input method composes (its text is typed when committed).
  let composing = false;

  function takeText() {
    const text = keys.value;
    keys.value = '';
    typeText(text);
  }

  keys.addEventListener('compositionstart', function() {
    composing = true;
  });
  keys.addEventListener('compositionend', function() {
    composing = false;
    takeText();
  });
  keys.addEventListener('input', function(event) {
    if (composing || event.isComposing) return;
    takeText();
  });
  // A phone keyboard's Backspace and Delete on the empty area come as edits
  // with no key: they are the keys.
  keys.addEventListener('beforeinput', function(event) {
    if (composing || event.isComposing || keys.value !== '') return;
    const key = {deleteContentBackward: 'Backspace', deleteContentForward: 'Delete'}[event.inputType];
    if (key === undefined) return;
    event.preventDefault();
    pressKey(key, 0);
  });

  // Paste, whichever way (Ctrl+V, Shift+Insert, the context menu, a long
  // press): the clipboard's text is typed.
  window.addEventListener('paste', function(event) {
    const data = event.clipboardData;
    if (!data || !screenHasFocus(event.target)) return;
    event.preventDefault();
    typeText(data.getData('text/plain'));
  });

  // Keys reach the program while the screen (or nothing in particular) has
  // the focus; on a link or a button they are the browser's.
  function screenHasFocus(target) {
    return target === keys || target === canvas || target === document.body ||
           target === document.documentElement || target === document;
  }

  function isPaste(event) {
    return (event.ctrlKey && !event.altKey && event.key.toLowerCase() === 'v') ||
           (event.shiftKey && !event.ctrlKey && !event.altKey && event.key === 'Insert');
  }

  window.addEventListener('keydown', function(event) {
    VPC.resumeAudio();
    if (!ready()) return;
    // An input method's key: its text comes as input.
    if (composing || event.isComposing || event.keyCode === 229) return;
    if (event.altKey && event.key === 'Enter') {
      event.preventDefault();
      VPC.toggleFullScreen();
      return;
    }
    if (!screenHasFocus(event.target) || event.key === 'Tab' || isPaste(event)) return;
    const name = event.code === 'NumpadEnter' ? 'NumpadEnter' : event.key;
    const modifiers = (event.shiftKey ? kShift : 0) | (event.ctrlKey ? kCtrl : 0) |
                      (event.altKey ? kAlt : 0);
    if (pressKey(name, modifiers)) event.preventDefault();
  });

  // The row of keys. A press keeps the focus where it is, so that a phone's
  // keyboard stays up while the arrows move between fields.
  for (const button of document.querySelectorAll('#keypad button')) {
    button.addEventListener('mousedown', function(event) {
      if (document.activeElement === keys) event.preventDefault();
    });
    button.addEventListener('click', function() {
      pressKey(button.dataset.key, 0);
    });
  }

  vpc.typing = function() {
    return waiting.length;
  };

  return {typeWaiting: typeWaiting, pressKey: pressKey};
})();

// Choices by letter (a menu whose lines read "a.    Web Audio"), as buttons
// over the foot of the screen while the screen offers them: a tap types the
// letter, so a phone needs no keyboard for them. page_screen.js finds them.
var VPC_CHOICES = (function() {
  'use strict';
  const box = document.getElementById('choices');
  const list = box.querySelector('div');
  let offered = '';

  function offer(choices) {
    const key = choices.map(c => c.letter + c.name).join('\n');
    if (key === offered) return;
    offered = key;
    list.textContent = '';
    for (const choice of choices) {
      const button = document.createElement('button');
      button.type = 'button';
      button.textContent = choice.letter + '. ' + choice.name;
      button.dataset.letter = choice.letter;
      button.addEventListener('mousedown', function(event) {
        event.preventDefault();
      });
      button.addEventListener('click', function() {
        VPC_INPUT.pressKey(choice.letter, 0);
      });
      list.appendChild(button);
    }
    box.hidden = choices.length === 0;
  }

  return {offer: offer};
})();
