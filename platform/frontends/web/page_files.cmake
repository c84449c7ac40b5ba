# The page's own files, in one place for the build of the pages (wasm/) and
# the folder they go to (CMakeLists.txt); names relative to this folder.
#
# PAGE_SCRIPTS run inside the program's runtime, before it starts, in this
# order (emcc --pre-js): they reach its heap, its exports (_vpc_*) and VPC,
# the glue of page.js, which hands each saved answer to VPC_INBOX (the
# sending to the inbox, inbox_send.js). PAGE_STYLES are linked from every
# program page.
# PAGE_ASSETS go beside the pages as they are. PAGE_WORKLETS go beside them
# too, and their text into each program's script (VPC_WORKLETS, by name),
# for pages opened from disk, where a browser loads no worklet from a file.
# Everything in the folder is what the service worker keeps for offline use.
set(PAGE_SCRIPTS page.js page_speech.js page_screen.js page_input.js inbox_send.js)
set(PAGE_STYLES page.css page_screen.css)
set(PAGE_ASSETS index.html index.css offline.js vexa.webmanifest)
set(PAGE_WORKLETS audio_output.js)

