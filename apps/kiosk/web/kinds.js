// The IoT service's device kinds in the words the screen uses, for every tab that names them.
const names = new Map([
  ['LIGHT', '조명'], ['SWITCH', '스위치'], ['MOOD_LIGHT', '무드등'], ['BLIND', '블라인드'],
  ['LOUVER', '루버'], ['AWNING', '어닝'], ['AIR_CONDITIONER', '에어컨'], ['VENTILATION_FAN', '환풍기'],
  ['HEATING_BENCH', '온열 벤치'], ['BEAM_PROJECTOR', '빔 프로젝터'], ['PC', 'PC'], ['DOOR_LOCK', '도어락'],
]);

// The kind's word, or the kind itself when the kiosk does not know it: what the assistant is told.
export const kindName = (kind) => names.get(kind) ?? kind;

// The kind as a resident reads it: a kind the kiosk does not know is one of the others.
export const shownKind = (kind) => names.get(kind) ?? '기타 기기';
