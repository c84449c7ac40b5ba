// The page's glue around the virtual PC (web.cpp): the canvas, the wait, the
// audio output, the answer files in the browser's storage, the end of the
// program. Runs before the program starts, in the scope of its runtime; the
// screen's layout and text are page_screen.js's, the keys page_input.js's.
//
// window.vpc is the hook for tests and measurements:
//   vpc.frameCount()  retraces counted by the virtual PC so far
//   vpc.videoMode()   the current video mode
//   vpc.textRows()    the 25 rows of the text screen (characters below 128
//                     as themselves, the others as '?')
//   vpc.textCells()   base64 of the text screen's 4000 bytes (character, attribute)
//   vpc.waitingForKey()  whether the program waits for a key now
//   vpc.diskFile(name)  base64 of a file in the program's folder, or null
//   vpc.presents      frames drawn on the canvas; vpc.firstFrameMs the first
//                     one's time since navigation (performance.now())
//   vpc.snapshot()    the screen rendered now and drawn, read back from the
//                     canvas at the mode's size ({width, height, rgba:
//                     base64}) and from the page's canvas it was scaled onto
//                     (screen: {width, height, rgba}), with the machine state
//                     at that moment (state: base64 of the dump,
//                     platform/display/state_dump.h)
//   vpc.recordAudio   set to true: every block the audio output plays is
//                     kept in vpc.audioBlocks (base64 of signed 16-bit stereo)
//   vpc.draw          set to false: frames are rendered but not put on the
//                     canvas (measurements tell the program's share of the
//                     CPU from the browser's drawing with it)
//   vpc.ended, vpc.exitCode   once the program has ended
//   performance mark 'vexa-ready'  when the program first waits for a key
//                     (the "loading" state ends there)
var VPC = (function() {
  'use strict';
  const canvas = document.getElementById('screen');
  const status = document.getElementById('status');
  const downloads = document.getElementById('downloads');
  const again = document.getElementById('again');
  const hook = {presents: 0, firstFrameMs: null, recordAudio: false, audioBlocks: [], draw: true,
                ended: false, exitCode: null};
  window.vpc = hook;

  // The screen. The program's frame, at its mode's own size, goes onto a
  // canvas of that size (frameCanvas), which is drawn scaled with sharp
  // pixels onto the page's canvas at the size the page shows it (screen).
  // Scaling here once costs the browser less than having its compositor
  // scale every frame, and the page's canvas is desynchronized and drawn as
  // soon as a frame comes, which spares the page an animation-frame round
  // per frame (docs/PERFORMANCE.md has the figures).
  // A hidden page draws nothing; it shows the latest frame when it is seen.
  const context = canvas.getContext('2d', {alpha: false, desynchronized: true});
  const frameCanvas = document.createElement('canvas');
  const frameContext = frameCanvas.getContext('2d', {alpha: false});
  let image = null;
  let pending = null;

  function scaleToScreen() {
    context.imageSmoothingEnabled = false;
    context.drawImage(frameCanvas, 0, 0, canvas.width, canvas.height);
  }

  // The page's canvas has as many pixels as the display gives the box it is
  // shown in (VPC_SCREEN lays that out); a new size is drawn at once.
  function fitPixels() {
    const ratio = window.devicePixelRatio || 1;
    const pixelsWide = Math.max(1, Math.round(canvas.clientWidth * ratio));
    const pixelsHigh = Math.max(1, Math.round(canvas.clientHeight * ratio));
    if (canvas.width !== pixelsWide || canvas.height !== pixelsHigh) {
      canvas.width = pixelsWide;
      canvas.height = pixelsHigh;
      if (image !== null) scaleToScreen();
    }
  }
  new ResizeObserver(fitPixels).observe(canvas);

  function draw(frame) {
    if (frameCanvas.width !== frame.width || frameCanvas.height !== frame.height || image === null) {
      frameCanvas.width = frame.width;
      frameCanvas.height = frame.height;
      image = frameContext.createImageData(frame.width, frame.height);
      VPC_SCREEN.fit();
      fitPixels();
    }
    image.data.set(HEAPU8.subarray(frame.rgba, frame.rgba + frame.width * frame.height * 4));
    frameContext.putImageData(image, 0, 0);
    scaleToScreen();
    if (hook.presents++ === 0) hook.firstFrameMs = performance.now();
  }

  function present(rgba, width, height) {
    if (!hook.draw) return;
    pending = {rgba: rgba, width: width, height: height};
    if (!document.hidden) drawNow();
  }

  function drawNow() {
    if (pending === null) return;
    draw(pending);
    pending = null;
  }
  document.addEventListener('visibilitychange', function() {
    if (!document.hidden) drawNow();
  });

  // Waits: a timer, and a key when the program waits for one.
  let timer = null;
  let wakeOnKey = null;

  function sleep(delayMs, onKey, wakeUp) {
    const wake = function() {
      if (timer !== null) clearTimeout(timer);
      timer = null;
      wakeOnKey = null;
      // The runtime leaves by throwing its exit status from the program's
      // stack, which a wake-up has put back: that is the end of the program
      // (onExit has told the page), not an error for the browser to report.
      try {
        wakeUp();
      } catch (error) {
        if (!(error instanceof ExitStatus)) throw error;
      }
    };
    // Never early: the machine would only ask again.
    timer = setTimeout(wake, Math.ceil(delayMs));
    wakeOnKey = onKey ? wake : null;
    if (onKey && !ready) sayReady();
    // Text typed ahead of the program (a paste) goes on as it takes keys.
    VPC_INPUT.typeWaiting();
  }

  // Until the program first waits for a key the page says that it loads;
  // then how keys reach it (on a touch screen: by taps, no Alt+Enter).
  let ready = false;
  const touch = window.matchMedia('(pointer: coarse)').matches;

  function sayReady() {
    ready = true;
    // For measurements: when the program first took keys.
    performance.mark('vexa-ready');
    document.body.classList.remove('loading');
    if (hook.ended) return;
    status.textContent = document.title + (touch ? ': tap the screen to type'
                                                 : ' (keys go to the program; Alt+Enter: full screen)');
  }

  function toggleFullScreen() {
    if (document.fullscreenElement) {
      document.exitFullscreen();
    } else {
      document.documentElement.requestFullscreen().catch(function() {});
    }
  }
  document.getElementById('fullscreen').addEventListener('click', function(event) {
    event.currentTarget.blur();
    toggleFullScreen();
  });
  again.addEventListener('click', function() {
    location.reload();
  });

  // A key or a text for the program (page_input.js): wakes it if it waits
  // for one.
  function keyTaken() {
    if (wakeOnKey !== null) {
      const wake = wakeOnKey;
      wakeOnKey = null;
      Promise.resolve().then(wake);
    }
  }

  // Sound: Web Audio at the rate the program mixes at. A worklet
  // (audio_output.js) plays the blocks and asks for the next each time it has
  // played one, which the page then mixes, so the output pulls its blocks from
  // the mixer as the native outputs do. The virtual PC never waits for it: a
  // context the browser keeps suspended (no gesture yet), refuses or cannot
  // give a worklet only means silence. The first key or tap resumes it.
  const kQueuedBlocks = 2;
  let audio = null;

  function audioAvailable() {
    return typeof AudioContext === 'function';
  }

  // The worklet from the file beside the page; a page opened from disk has
  // its text (a browser loads no worklet from a file:// address).
  function workletUrl(name) {
    if (location.protocol === 'http:' || location.protocol === 'https:') return name;
    return URL.createObjectURL(new Blob([VPC_WORKLETS[name]], {type: 'text/javascript'}));
  }

  function resumeAudio() {
    if (audio !== null && audio.context.state === 'suspended') {
      audio.context.resume().catch(function() {});
    }
  }

  // A tap or a click is a gesture as a key is.
  window.addEventListener('pointerdown', resumeAudio);
  window.addEventListener('pointerup', resumeAudio);

  function audioOpen(rateHz, buffer, frames) {
    audioClose();
    let context;
    try {
      context = new AudioContext({sampleRate: rateHz});
    } catch (error) {
      console.warn('Web Audio: ' + error);
      return false;
    }
    const output = {context: context, node: null};
    audio = output;
    const mixBlock = function() {
      _vpc_mix(frames);
      const samples = HEAP16.slice(buffer >> 1, (buffer >> 1) + frames * 2);
      if (hook.recordAudio) hook.audioBlocks.push(base64(new Uint8Array(samples.buffer)));
      output.node.port.postMessage(samples.buffer, [samples.buffer]);
    };
    const loading = context.audioWorklet
        ? context.audioWorklet.addModule(workletUrl('audio_output.js'))
        : Promise.reject(new Error('this browser has no AudioWorklet'));
    loading.then(function() {
      if (audio !== output || hook.ended) return;
      output.node = new AudioWorkletNode(context, 'vpc-audio-output',
                                         {numberOfInputs: 0, outputChannelCount: [2]});
      output.node.port.onmessage = function() {
        if (audio === output && !hook.ended) mixBlock();
      };
      output.node.connect(context.destination);
      for (let i = 0; i < kQueuedBlocks; ++i) mixBlock();
    }).catch(function(error) {
      console.warn('Web Audio plays nothing: ' + error);
    });
    resumeAudio();
    return true;
  }

  function audioClose() {
    if (audio === null) return;
    if (audio.node !== null) {
      audio.node.port.onmessage = null;
      audio.node.disconnect();
    }
    audio.context.close().catch(function() {});
    audio = null;
  }

  function base64(bytes) {
    let text = '';
    for (let i = 0; i < bytes.length; i += 0x8000)
      text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    return btoa(text);
  }

  function unbase64(text) {
    const raw = atob(text);
    const bytes = new Uint8Array(raw.length);
    for (let i = 0; i < raw.length; ++i) bytes[i] = raw.charCodeAt(i);
    return bytes;
  }

  // Files: what the program saves in its folder is kept in localStorage, so
  // that it survives a reload as on a disk. A file is stored once it is
  // whole: a save is written to a temporary file and renamed over its name
  // (platform/dos.cpp), and the rename is the store. A store the storage
  // refuses (its quota full) fails the rename as a full disk: the file stored
  // before stays, and the page says so.
  const storagePrefix = 'vexa-disk:';
  const links = {};

  function offerDownload(name, bytes) {
    let link = links[name];
    if (link === undefined) {
      link = document.createElement('a');
      link.download = name;
      link.textContent = 'Download ' + name;
      downloads.appendChild(link);
      links[name] = link;
    } else {
      URL.revokeObjectURL(link.href);
    }
    link.href = URL.createObjectURL(new Blob([bytes], {type: 'application/octet-stream'}));
    VPC_INBOX.saved(name, bytes, link);
    VPC_SCREEN.say(name + ' saved; download below the screen');
  }

  let diskFolder = '';

  function sayNotStored(name) {
    let note = document.getElementById('storage-full');
    if (note === null) {
      note = document.createElement('span');
      note.id = 'storage-full';
      downloads.parentNode.insertBefore(note, downloads);
    }
    note.textContent = 'The browser\'s storage is full: ' + name + ' was not saved' +
                       (localStorage.getItem(storagePrefix + name) !== null
                            ? '; the ' + name + ' saved before is kept.' : '.');
    VPC_SCREEN.say(note.textContent);
  }

  function attachStorage(folder, enospc) {
    diskFolder = folder;
    const prefix = folder + '/';
    for (let i = 0; i < localStorage.length; ++i) {
      const key = localStorage.key(i);
      if (key.startsWith(storagePrefix)) {
        const name = key.slice(storagePrefix.length);
        FS.writeFile(prefix + name, unbase64(localStorage.getItem(key)));
      }
    }
    const inFolder = function(path) {
      return path.startsWith(prefix) && path.indexOf('/', prefix.length) < 0;
    };
    const rename = FS.rename;
    FS.rename = function(from, to) {
      if (!inFolder(to)) return rename.apply(this, arguments);
      const name = to.slice(prefix.length);
      const bytes = FS.readFile(from);
      const key = storagePrefix + name, before = localStorage.getItem(key);
      try {
        localStorage.setItem(key, base64(bytes));
      } catch (error) {
        sayNotStored(name);
        throw new FS.ErrnoError(enospc);
      }
      try {
        rename.apply(this, arguments);
      } catch (error) {
        if (before === null) localStorage.removeItem(key); else localStorage.setItem(key, before);
        throw error;
      }
      offerDownload(name, bytes);
    };
  }

  function programEnded() {
    hook.ended = true;
    drawNow();
  }

  // The WebAssembly is in a script beside the program's (NAME_wasm.js:
  // VPC_WASM, gzipped, base64), so that the page fetches nothing itself and
  // opens from disk as from a server. It is loaded once the page has painted
  // (its "loading" words), so that its 400 KB never hold up the first paint.
  // A browser without WebAssembly, or a site whose security policy forbids
  // compiling it ('wasm-unsafe-eval' missing from script-src), gets a
  // sentence instead of a blank screen.
  let unavailable = false;
  const wasmScript = document.currentScript ? document.currentScript.src.replace(/\.js$/, '_wasm.js') : null;

  function sayCannotRun(why) {
    unavailable = true;
    hook.ended = true;
    document.body.classList.remove('loading');
    status.textContent = document.title + ' cannot run here: ' + why;
  }

  if (typeof WebAssembly !== 'object' || typeof WebAssembly.instantiateStreaming !== 'function') {
    sayCannotRun('this browser runs no WebAssembly (it is missing or turned off).');
  }

  // f, once the page has painted; a page in the background paints nothing
  // and goes on at once.
  function afterFirstPaint(f) {
    let done = false;
    const go = function() {
      if (!done) {
        done = true;
        f();
      }
    };
    requestAnimationFrame(function() {
      setTimeout(go, 0);
    });
    if (document.hidden) setTimeout(go, 0);
  }

  function loadWasm() {
    return new Promise(function(resolve, reject) {
      if (typeof VPC_WASM === 'string') return resolve();
      afterFirstPaint(function() {
        const script = document.createElement('script');
        script.src = wasmScript;
        script.onload = function() {
          resolve();
        };
        script.onerror = function() {
          reject(new Error('its WebAssembly (' + wasmScript.replace(/^.*\//, '') + ') did not load'));
        };
        document.head.appendChild(script);
      });
    });
  }

  Module['instantiateWasm'] = function(imports, receiveInstance) {
    loadWasm().then(function() {
      const gzipped = new Blob([unbase64(VPC_WASM)]).stream();
      const wasm = new Response(gzipped.pipeThrough(new DecompressionStream('gzip')),
                                {headers: {'Content-Type': 'application/wasm'}});
      return WebAssembly.instantiateStreaming(wasm, imports).catch(function(error) {
        sayCannotRun('the browser refused to run its WebAssembly (' +
                     (error && error.message ? error.message : error) +
                     '). A site that serves it needs \'wasm-unsafe-eval\' in its script-src policy.');
        return null;
      });
    }, function(error) {
      sayCannotRun(error.message + '.');
      return null;
    }).then(function(result) {
      if (result) receiveInstance(result.instance, result.module);
    });
    return {};
  };

  // Without WebAssembly the runtime gives up as it loads, after the page has
  // said why.
  window.addEventListener('error', function(event) {
    if (unavailable) event.preventDefault();
  });

  // What the visitor reads when the program is over: a plain end, Ctrl-Break
  // (255), or a failure's number for whoever they tell.
  function endText(title, code) {
    if (code === 0) return title + ' has ended.';
    if (code === 255) return title + ' was stopped with Ctrl-Break.';
    return title + ' stopped with an error (number ' + code + ').';
  }

  Module['onExit'] = function(code) {
    hook.exitCode = code;
    status.textContent = endText(document.title, code);
    VPC_SCREEN.say(status.textContent);
    again.hidden = false;
  };
  Module['onAbort'] = function(what) {
    hook.ended = true;
    if (unavailable) return;
    status.textContent = document.title + ' stopped: ' + what;
    VPC_SCREEN.say(status.textContent);
    again.hidden = false;
  };

  // Before the program has started there is no machine to look at.
  hook.frameCount = function() {
    return runtimeInitialized ? _vpc_frame_count() : 0;
  };
  hook.videoMode = function() {
    return runtimeInitialized ? _vpc_video_mode() : -1;
  };
  hook.textRows = function() {
    if (!runtimeInitialized) return [];
    const cells = HEAPU8.subarray(_vpc_text_memory(), _vpc_text_memory() + 4000);
    const rows = [];
    for (let row = 0; row < 25; ++row) {
      let text = '';
      for (let column = 0; column < 80; ++column) {
        const c = cells[(row * 80 + column) * 2];
        text += c >= 32 && c < 128 ? String.fromCharCode(c) : c === 0 ? ' ' : '?';
      }
      rows.push(text);
    }
    return rows;
  };
  hook.textCells = function() {
    if (!runtimeInitialized) return '';
    return base64(HEAPU8.subarray(_vpc_text_memory(), _vpc_text_memory() + 4000));
  };
  hook.waitingForKey = function() {
    return wakeOnKey !== null;
  };
  hook.diskFile = function(name) {
    try {
      return base64(FS.readFile(diskFolder + '/' + name));
    } catch (error) {
      return null;
    }
  };
  hook.snapshot = function() {
    // The frame count follows real time: the frame is rendered at the count
    // the dump holds (a little-endian word after the magic and the time).
    const path = '/tmp/vpc_state';
    const state = withStackString(path, function(p) {
      return _vpc_dump_state(p);
    }) ? FS.readFile(path) : new Uint8Array(0);
    const frames = state.length >= 20 ? new DataView(state.buffer, state.byteOffset).getUint32(16, true)
                                      : _vpc_frame_count();
    _vpc_render_at(frames);
    drawNow();
    const pixels = readBack(frameCanvas), shown = readBack(canvas);
    return {width: frameCanvas.width, height: frameCanvas.height, rgba: base64(pixels),
            screen: {width: canvas.width, height: canvas.height, rgba: base64(shown)},
            state: base64(state)};
  };

  // A canvas's pixels, through a copy of its own: the canvases the page
  // draws on are never read, which browsers would slow down the drawing for.
  function readBack(source) {
    const copy = document.createElement('canvas');
    copy.width = source.width;
    copy.height = source.height;
    const copyContext = copy.getContext('2d', {alpha: false});
    copyContext.drawImage(source, 0, 0);
    return copyContext.getImageData(0, 0, copy.width, copy.height).data;
  }

  function withStackString(text, f) {
    const top = stackSave();
    const p = stackAlloc(lengthBytesUTF8(text) + 1);
    stringToUTF8(text, p, lengthBytesUTF8(text) + 1);
    const result = f(p);
    stackRestore(top);
    return result;
  }

  return {sleep: sleep, present: present, audioAvailable: audioAvailable, audioOpen: audioOpen,
          audioClose: audioClose, attachStorage: attachStorage, programEnded: programEnded,
          keyTaken: keyTaken, resumeAudio: resumeAudio, toggleFullScreen: toggleFullScreen};
})();
