// The network's results (kind 3) as shapes in picture coordinates, and their
// drawing over the live view scaled to the overlay canvas. Items that are not
// well formed are left out; the rest of the message is still drawn.

const KEYPOINT_MIN_SCORE = 0.1;
// COCO key point pairs drawn as the skeleton.
const SKELETON = [
  [5, 7], [7, 9], [6, 8], [8, 10], [5, 6], [5, 11], [6, 12], [11, 12],
  [11, 13], [13, 15], [12, 14], [14, 16], [0, 1], [0, 2], [1, 3], [2, 4],
];
const COLORS = { detect: '#00e676', body: '#ffea00', face: '#ff4081', head: '#40c4ff', kps: '#ff9100' };

const finite = (v) => typeof v === 'number' && Number.isFinite(v);

function box(item, label, color) {
  if (!item || !Array.isArray(item.bbox) || item.bbox.length !== 4 || !item.bbox.every(finite)) return null;
  const [x1, y1, x2, y2] = item.bbox;
  return { x1: Math.min(x1, x2), y1: Math.min(y1, y2), x2: Math.max(x1, x2), y2: Math.max(y1, y2), label, color };
}

function scoreText(score) {
  return finite(score) ? ` ${score.toFixed(2)}` : '';
}

// message: a parsed kind 3 object. Returns {pipeline, boxes, keypoints, caption}
// or null when it holds no result the page knows.
export function resultShapes(message) {
  const shapes = { pipeline: Number.isInteger(message.pipeline) ? message.pipeline : 0, boxes: [], keypoints: [], caption: null, network: null };
  const detections = message.yolov5_result ?? message.fcos_result;
  if (Array.isArray(detections)) {
    shapes.network = message.yolov5_result ? 'YOLOv5' : 'FCOS';
    for (const d of detections) {
      const name = d && typeof d.name === 'string' ? d.name : d && Number.isInteger(d.id) ? `class ${d.id}` : 'object';
      const b = box(d, `${name}${scoreText(d?.score)}`, COLORS.detect);
      if (b) shapes.boxes.push(b);
    }
    return shapes;
  }
  const person = message.person_result;
  if (person && typeof person === 'object') {
    shapes.network = 'person';
    for (const part of ['body', 'face', 'head']) {
      if (!Array.isArray(person[part])) continue;
      for (const d of person[part]) {
        const b = box(d, part === 'body' ? `person${scoreText(d?.score)}` : '', COLORS[part]);
        if (b) shapes.boxes.push(b);
      }
    }
    if (Array.isArray(person.kps)) {
      for (const set of person.kps) {
        const v = set?.kps;
        if (!Array.isArray(v) || v.length !== 51 || !v.every(finite)) continue;
        const points = [];
        for (let i = 0; i < 17; i++) points.push({ x: v[3 * i], y: v[3 * i + 1], visible: v[3 * i + 2] >= KEYPOINT_MIN_SCORE });
        shapes.keypoints.push(points);
      }
    }
    return shapes;
  }
  const cls = message.mobilenetv2_result;
  if (typeof cls === 'string') {
    shapes.network = 'MobileNetV2';
    const m = /^id=(-?\d+), score=(-?\d+(?:\.\d+)?)$/.exec(cls);
    shapes.caption = m ? `class ${m[1]} (score ${m[2]})` : null;
    return shapes.caption ? shapes : null;
  }
  return null;
}

// shapes are in the coordinates of a picture of picture.width x picture.height
// that fills area (canvas pixels).
export function drawShapes(ctx, shapes, picture, area) {
  const sx = area.w / picture.width;
  const sy = area.h / picture.height;
  const X = (x) => area.x + x * sx;
  const Y = (y) => area.y + y * sy;
  const px = Math.max(1, Math.round(ctx.canvas.width / 640));
  ctx.lineWidth = 2 * px;
  ctx.font = `${12 * px}px sans-serif`;
  ctx.textBaseline = 'bottom';
  for (const b of shapes.boxes) {
    ctx.strokeStyle = b.color;
    ctx.strokeRect(X(b.x1), Y(b.y1), (b.x2 - b.x1) * sx, (b.y2 - b.y1) * sy);
    if (b.label) {
      const w = ctx.measureText(b.label).width + 6 * px;
      const top = Math.max(Y(b.y1), 14 * px);
      ctx.fillStyle = b.color;
      ctx.fillRect(X(b.x1), top - 14 * px, w, 14 * px);
      ctx.fillStyle = '#000';
      ctx.fillText(b.label, X(b.x1) + 3 * px, top);
    }
  }
  ctx.strokeStyle = COLORS.kps;
  ctx.fillStyle = COLORS.kps;
  for (const points of shapes.keypoints) {
    for (const [a, b] of SKELETON) {
      if (!points[a].visible || !points[b].visible) continue;
      ctx.beginPath();
      ctx.moveTo(X(points[a].x), Y(points[a].y));
      ctx.lineTo(X(points[b].x), Y(points[b].y));
      ctx.stroke();
    }
    for (const p of points) {
      if (!p.visible) continue;
      ctx.beginPath();
      ctx.arc(X(p.x), Y(p.y), 3 * px, 0, 2 * Math.PI);
      ctx.fill();
    }
  }
}
