// Sending an answer file to the group's inbox, from the page. Only a page
// that the inbox itself serves offers it: GET api/inbox, beside the page on
// the same origin, answers as vexa-inbox and names the files it accepts.
// Opened from disk, or from any other server, the page offers only the
// download, as before.
// Nothing is sent but on the visitor's press of the button beside the
// download; the answer stays in the page's storage whatever the inbox says.
var VPC_INBOX = (function() {
  'use strict';
  const kRequest = {mode: 'same-origin', credentials: 'same-origin', cache: 'no-store',
                    redirect: 'error'};
  // null until the inbox has answered, then the names it takes ([] for no inbox).
  let accepts = null;
  // By file name: the latest bytes saved, and the button and note once shown.
  const answers = {};

  function show(name) {
    const answer = answers[name];
    if (accepts === null || accepts.indexOf(name) < 0 || !answer.link) return;
    if (!answer.button) {
      answer.button = document.createElement('button');
      answer.button.type = 'button';
      answer.button.className = 'inbox-send';
      answer.button.textContent = 'Send ' + name + ' to VeXA';
      answer.button.addEventListener('click', function(event) {
        // Keys typed next go to the program, not to the button.
        event.currentTarget.blur();
        send(name);
      });
      answer.note = document.createElement('span');
      answer.note.className = 'inbox-note';
      answer.note.setAttribute('role', 'status');
      answer.link.after(answer.button, answer.note);
    }
    // A new save is a new answer, to be sent anew.
    answer.button.disabled = false;
    answer.note.textContent = '';
  }

  // What the inbox's refusal says: its JSON message, else its status.
  function refusal(response) {
    return response.json().then(function(body) {
      return body && typeof body.error === 'string' && body.error !== '' ? body.error : null;
    }, function() {
      return null;
    }).then(function(message) {
      let why = (message !== null ? message : 'the inbox refused it') +
                ' (HTTP ' + response.status + ')';
      const retry = Number(response.headers.get('Retry-After'));
      if (response.status === 429 && retry > 0)
        why += '; it takes more in ' + Math.ceil(retry / 60) + ' min';
      return why;
    });
  }

  function send(name) {
    const answer = answers[name];
    const bytes = answer.bytes;
    answer.button.disabled = true;
    answer.note.textContent = 'Sending ' + name + ' to VeXA...';
    const failed = function(why) {
      if (answer.bytes !== bytes) return;  // saved again meanwhile: that one is offered
      answer.button.disabled = false;
      answer.note.textContent = name + ' was not sent: ' + why + '. It is kept here: ' +
                                'download it, or try again.';
    };
    fetch('api/answers/' + name, Object.assign({
      method: 'POST', body: bytes, headers: {'Content-Type': 'application/octet-stream'}
    }, kRequest)).then(function(response) {
      // 201: stored now; 200: stored before, the same bytes. Both are in.
      if (response.status === 201 || response.status === 200) {
        if (answer.bytes === bytes) answer.note.textContent = name + ' was sent to VeXA.';
        return;
      }
      return refusal(response).then(failed);
    }, function() {
      failed('the inbox can\'t be reached');
    });
  }

  // Whether the inbox served this page: it marks its pages with a
  // Server-Timing entry, which the service worker's copy keeps.
  function servedByInbox() {
    if (location.protocol !== 'http:' && location.protocol !== 'https:') return false;
    const load = performance.getEntriesByType && performance.getEntriesByType('navigation')[0];
    return !!load && Array.isArray(load.serverTiming) &&
           load.serverTiming.some(function(entry) { return entry.name === 'vexa-inbox'; });
  }

  // Asked once, when the first answer file is saved: a page that saves none,
  // or that no inbox served, asks nothing.
  let asked = false;
  function ask() {
    asked = true;
    if (!servedByInbox()) {
      accepts = [];
      return;
    }
    fetch('api/inbox', Object.assign({headers: {'Accept': 'application/json'}}, kRequest))
        .then(function(response) {
          return response.ok ? response.json() : null;
        }).then(function(info) {
          return info && info.inbox === 'vexa-inbox' && Array.isArray(info.accepts)
                     ? info.accepts : [];
        }, function() {
          return [];
        }).then(function(names) {
          accepts = names;
          for (const name in answers) show(name);
        });
  }

  // An answer file is saved and offered for download through `link`.
  function saved(name, bytes, link) {
    answers[name] = Object.assign(answers[name] || {}, {bytes: bytes, link: link});
    if (!asked) ask();
    show(name);
  }

  return {saved: saved};
})();
