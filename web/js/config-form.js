// The configuration as a form, built from the JSON the camera sends: one field
// per member, fieldsets for the solutions and pipelines, choice lists for the
// solution and the networks (named by the configuration's own comments).
// Every text reaches the page as text (textContent, value), never as HTML.

import { parseCodeComment, SENSOR_NAMES } from './protocol.js';

const LABELS = {
  solution_id: 'Solution',
  disp_dev: 'Display',
  ipc_solution: 'IP camera',
  usb_cam_solution: 'USB camera',
  box_solution: 'Video box',
  pipeline_num: 'Pipelines in use',
  pipelines: 'Pipelines',
  pipeline: 'Pipeline',
  sensor_name: 'Sensor',
  venc_bitrate: 'Bit rate (kbit/s)',
  alog_id: 'Network',
  box_chns: 'Decoder channels',
};

// Names of one element of a list member.
const ITEM_LABELS = { pipelines: 'Pipeline' };

const FALLBACK_SOLUTIONS = [{ value: 0, label: 'ipc' }, { value: 1, label: 'usb cam' }, { value: 2, label: 'video box' }];
const FALLBACK_NETWORKS = [
  { value: 0, label: 'off' }, { value: 1, label: 'mobilenet_v2' }, { value: 2, label: 'yolov5' },
  { value: 3, label: 'personMultitask' }, { value: 4, label: 'fcos' },
];
const FIXED_CHOICES = {
  disp_dev: [{ value: 0, label: '1920x1080 output' }, { value: 1, label: '720x1280 panel' }],
  pipeline_num: [{ value: 1, label: 'one sensor' }, { value: 2, label: 'two sensors' }],
  box_chns: [{ value: 1, label: 'one' }, { value: 4, label: 'four (mosaic)' }],
};

function el(tag, props = {}, children = []) {
  const node = document.createElement(tag);
  for (const [k, v] of Object.entries(props)) {
    if (k === 'text') node.textContent = v;
    else if (k in node) node[k] = v;
    else node.setAttribute(k, v);
  }
  for (const c of children) node.append(c);
  return node;
}

function choicesFor(key, root) {
  if (key === 'solution_id') {
    const parsed = parseCodeComment(root.solution_id_comment);
    return parsed.length ? parsed : FALLBACK_SOLUTIONS;
  }
  if (key === 'alog_id') {
    const parsed = parseCodeComment(root.alog_id_comment);
    return parsed.length ? parsed : FALLBACK_NETWORKS;
  }
  return FIXED_CHOICES[key] || null;
}

let fieldCounter = 0;

export class ConfigForm {
  constructor(container, onChange) {
    this.container = container;
    this.onChange = onChange;
    this.model = null;
  }

  // Builds the form for a configuration object (a deep copy is kept).
  show(config) {
    this.model = structuredClone(config);
    this.container.replaceChildren(this.buildObject(this.model, [], this.model));
  }

  set(path, value) {
    let node = this.model;
    for (const k of path.slice(0, -1)) node = node[k];
    node[path[path.length - 1]] = value;
    this.onChange(this.model);
  }

  buildObject(object, path, root) {
    const box = el('div', { className: 'fields' });
    for (const [key, value] of Object.entries(object)) {
      if (key.endsWith('_comment')) continue; // kept in the model, shown as choice names
      box.append(this.buildMember(key, value, [...path, key], root));
    }
    return box;
  }

  buildMember(key, value, path, root) {
    const label = LABELS[key] || key;
    if (Array.isArray(value)) {
      const set = el('fieldset', {}, [el('legend', { text: label })]);
      value.forEach((item, i) => {
        const inner = el('fieldset', { className: 'item' }, [el('legend', { text: `${ITEM_LABELS[key] || label} ${i}` })]);
        if (item !== null && typeof item === 'object') inner.append(this.buildObject(item, [...path, i], root));
        else inner.append(this.buildField(String(i), item, [...path, i], root));
        set.append(inner);
      });
      return set;
    }
    if (value !== null && typeof value === 'object') {
      return el('fieldset', {}, [el('legend', { text: label }), this.buildObject(value, path, root)]);
    }
    return this.buildField(key, value, path, root);
  }

  buildField(key, value, path, root) {
    const id = `cfg-${++fieldCounter}`;
    const label = el('label', { htmlFor: id, text: LABELS[key] || key });
    let input;
    const choices = typeof value === 'number' ? choicesFor(key, root) : null;
    if (choices) {
      input = el('select', { id });
      const all = choices.some((c) => c.value === value) ? choices : [...choices, { value, label: `value ${value}` }];
      for (const c of all) input.append(el('option', { value: String(c.value), text: c.label }));
      input.value = String(value);
      input.addEventListener('change', () => this.set(path, Number(input.value)));
    } else if (typeof value === 'number') {
      input = el('input', { id, type: 'number', step: '1', value: String(value) });
      if (key === 'venc_bitrate') {
        input.min = '0';
        input.max = '102400';
      }
      input.addEventListener('input', () => {
        const t = input.value.trim();
        // A text that is not a whole number is kept as text, so the check names it.
        this.set(path, /^-?\d+$/.test(t) ? Number(t) : t);
      });
    } else if (typeof value === 'string') {
      input = el('input', { id, type: 'text', value, maxLength: key === 'sensor_name' ? 31 : 127 });
      if (key === 'sensor_name') {
        input.setAttribute('list', 'sensor-names');
        ensureSensorList();
      }
      input.addEventListener('input', () => this.set(path, input.value));
    } else {
      input = el('input', { id, type: 'text', value: JSON.stringify(value), disabled: true });
    }
    input.dataset.path = path.join('.');
    return el('div', { className: 'field' }, [label, input]);
  }
}

function ensureSensorList() {
  if (document.getElementById('sensor-names')) return;
  const list = el('datalist', { id: 'sensor-names' });
  for (const name of SENSOR_NAMES) list.append(el('option', { value: name }));
  document.body.append(list);
}
