// The audio output's worklet: plays the blocks the page mixes (page.js),
// signed 16-bit stereo, in order, and asks for the next one each time it
// has played one. With none at hand it plays silence and keeps the place:
// nothing waits on it.
class VpcAudioOutput extends AudioWorkletProcessor {
  constructor() {
    super();
    this.blocks = [];
    this.at = 0;  // frames of blocks[0] played
    this.port.onmessage = event => this.blocks.push(new Int16Array(event.data));
  }

  process(inputs, outputs) {
    const left = outputs[0][0], right = outputs[0][1];
    let i = 0;
    while (i < left.length && this.blocks.length > 0) {
      const block = this.blocks[0];
      const frames = block.length >> 1;
      const n = Math.min(left.length - i, frames - this.at);
      for (let k = 0; k < n; ++k, ++i) {
        const from = (this.at + k) * 2;
        left[i] = block[from] / 32768;
        right[i] = block[from + 1] / 32768;
      }
      this.at += n;
      if (this.at === frames) {
        this.blocks.shift();
        this.at = 0;
        this.port.postMessage(1);
      }
    }
    left.fill(0, i);
    right.fill(0, i);
    return true;
  }
}

registerProcessor('vpc-audio-output', VpcAudioOutput);
