// Just enough H.264 syntax for the live view: NAL unit types, the codec text
// and picture size of a sequence parameter set, and the frame number of a
// slice (to see a lost frame and wait for the next key frame).

export const NAL = { SLICE: 1, IDR: 5, SEI: 6, SPS: 7, PPS: 8, AUD: 9 };

// Offset of the NAL header behind a 3- or 4-byte start code, or -1.
export function nalHeaderOffset(bytes) {
  if (bytes.length >= 4 && bytes[0] === 0 && bytes[1] === 0 && bytes[2] === 0 && bytes[3] === 1) return 4;
  if (bytes.length >= 3 && bytes[0] === 0 && bytes[1] === 0 && bytes[2] === 1) return 3;
  return -1;
}

// Reads bits of a NAL payload, skipping emulation-prevention bytes (00 00 03).
class BitReader {
  constructor(bytes, start) {
    this.bytes = bytes;
    this.pos = start;
    this.bit = 0;
    this.zeros = 0;
  }
  byteAt() {
    if (this.pos >= this.bytes.length) throw new RangeError('truncated NAL unit');
    return this.bytes[this.pos];
  }
  u1() {
    if (this.bit === 0) {
      // Emulation prevention: a 03 behind two zero bytes is not payload.
      if (this.zeros >= 2 && this.byteAt() === 3) {
        this.pos++;
        this.zeros = 0;
      }
    }
    const b = this.byteAt();
    const v = (b >> (7 - this.bit)) & 1;
    this.bit++;
    if (this.bit === 8) {
      this.bit = 0;
      this.pos++;
      this.zeros = b === 0 ? this.zeros + 1 : 0;
    }
    return v;
  }
  u(n) {
    let v = 0;
    for (let i = 0; i < n; i++) v = v * 2 + this.u1();
    return v;
  }
  ue() {
    let zeros = 0;
    while (this.u1() === 0) {
      if (++zeros > 31) throw new RangeError('bad exp-Golomb code');
    }
    return zeros === 0 ? 0 : 2 ** zeros - 1 + this.u(zeros);
  }
  se() {
    const k = this.ue();
    return k % 2 ? (k + 1) / 2 : -k / 2;
  }
}

const HIGH_PROFILES = new Set([100, 110, 122, 244, 44, 83, 86, 118, 128, 138, 139, 134, 135]);

function skipScalingList(r, size) {
  let last = 8;
  let next = 8;
  for (let j = 0; j < size; j++) {
    if (next !== 0) next = (last + r.se() + 256) % 256;
    last = next === 0 ? last : next;
  }
}

// bytes: the unit with its start code. Throws RangeError on a broken unit.
export function parseSps(bytes) {
  const h = nalHeaderOffset(bytes);
  if (h < 0 || bytes.length < h + 4) throw new RangeError('not an SPS');
  const profile = bytes[h + 1];
  const constraints = bytes[h + 2];
  const level = bytes[h + 3];
  const r = new BitReader(bytes, h + 4);
  r.ue(); // seq_parameter_set_id
  let chroma = 1;
  let separateColourPlane = 0;
  if (HIGH_PROFILES.has(profile)) {
    chroma = r.ue();
    if (chroma === 3) separateColourPlane = r.u1();
    r.ue(); // bit depth luma
    r.ue(); // bit depth chroma
    r.u1(); // qpprime_y_zero_transform_bypass
    if (r.u1()) {
      for (let i = 0; i < (chroma === 3 ? 12 : 8); i++) if (r.u1()) skipScalingList(r, i < 6 ? 16 : 64);
    }
  }
  const log2MaxFrameNum = r.ue() + 4;
  const pocType = r.ue();
  if (pocType === 0) r.ue();
  else if (pocType === 1) {
    r.u1();
    r.se();
    r.se();
    const n = r.ue();
    for (let i = 0; i < n; i++) r.se();
  }
  r.ue(); // max_num_ref_frames
  const gapsAllowed = r.u1();
  const widthMbs = r.ue() + 1;
  const heightMapUnits = r.ue() + 1;
  const frameMbsOnly = r.u1();
  if (!frameMbsOnly) r.u1();
  r.u1(); // direct_8x8_inference
  let crop = [0, 0, 0, 0];
  if (r.u1()) crop = [r.ue(), r.ue(), r.ue(), r.ue()];
  const cropX = chroma === 1 || chroma === 2 ? 2 : 1;
  const cropY = (chroma === 1 ? 2 : 1) * (2 - frameMbsOnly);
  const hex = (v) => v.toString(16).padStart(2, '0');
  return {
    codec: `avc1.${hex(profile)}${hex(constraints)}${hex(level)}`,
    width: widthMbs * 16 - cropX * (crop[0] + crop[1]),
    height: (2 - frameMbsOnly) * heightMapUnits * 16 - cropY * (crop[2] + crop[3]),
    log2MaxFrameNum,
    separateColourPlane,
    gapsAllowed,
  };
}

// First fields of a slice header: {firstMb, frameNum, refIdc}.
export function parseSliceHeader(bytes, sps) {
  const h = nalHeaderOffset(bytes);
  if (h < 0 || bytes.length <= h + 1) throw new RangeError('not a slice');
  const r = new BitReader(bytes, h + 1);
  const firstMb = r.ue();
  r.ue(); // slice_type
  r.ue(); // pic_parameter_set_id
  if (sps.separateColourPlane) r.u(2);
  return { firstMb, frameNum: r.u(sps.log2MaxFrameNum), refIdc: (bytes[h] >> 5) & 3 };
}
