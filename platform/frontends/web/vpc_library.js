// The page's side of the calls that the web front end (web.cpp) makes. The
// work is done by VPC, the page's glue (page.js); these only forward.
mergeInto(LibraryManager.library, {
  // The one wait: the program's stack is put away (Asyncify) and the browser
  // runs until the timer, or a key when the program waits for one.
  vpc_wait__deps: ['$Asyncify'],
  vpc_wait: function(delay_ms, wake_on_key) {
    return Asyncify.handleSleep(function(wake_up) {
      VPC.sleep(delay_ms, wake_on_key !== 0, wake_up);
    });
  },
  vpc_present: function(rgba, width, height) {
    VPC.present(rgba, width, height);
  },
  vpc_audio_available: function() {
    return VPC.audioAvailable() ? 1 : 0;
  },
  vpc_audio_open: function(rate_hz, buffer, frames) {
    return VPC.audioOpen(rate_hz, buffer, frames) ? 1 : 0;
  },
  vpc_audio_close: function() {
    VPC.audioClose();
  },
  vpc_storage_attach: function(folder) {
    VPC.attachStorage(UTF8ToString(folder), {{{ cDefine('ENOSPC') }}});
    return 1;
  },
  // The text screen's characters as rows of UTF-8 (null: unchanged), the
  // mode's kind and the cursor, when one of them changed; the cells
  // (character, attribute; null in graphics modes) and whether an attribute
  // changed.
  vpc_text_screen: function(rows, text, cursor_shown, cursor_row, cursor_column, cells,
                            attributes_changed) {
    VPC_SCREEN.update(rows ? UTF8ToString(rows) : null, text !== 0, cursor_shown !== 0, cursor_row,
                      cursor_column, cells ? HEAPU8.subarray(cells, cells + 4000) : null,
                      attributes_changed !== 0);
  },
  vpc_ended: function() {
    VPC.programEnded();
  },
});
