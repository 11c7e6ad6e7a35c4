// The island's drawing and sound vocabulary, in one place: the page imports these names from here
// alone. What the page relies on:
//   Mascot({isMini, bodyColor, sounds}): setState, triggerEmote, blink, slap, gulp, animateMorph,
//     resetMorph, setFireAura, setFireRing, update(dt), draw(ctx, w, h), drawFx(ctx), the fields
//     lookX, lookY, tgEs, fxOrigin, particleOverhang, morph, slotHTarget, slotH, slotV, onDizzy,
//     onTripleSlap, wake, and the queries moving, restless, lively, nextChangeIn, fxActive, fxAnchor.
//   MiniMascots: create(task, size) -> element, prune(), sync(store), frame(dt, shown) -> the number
//     shown, then changing and nextChangeIn.
//   SoundBank: preload, play(name), setVolume, setEnabled, resume, idle.
//   GreetingSequence({sounds}): start, interrupt, onComplete, draw(ctx) on a 640 x 150 canvas.
//   FileDropSequence: isActive, enterZone, updateCursor, exitZone, performDrop(duration),
//     deactivate, dropped, sinceDrop(), frame(); FileDropLayer({onAsk, onCancel}): el, draw(frame, name).
//   shootFire(mascot, target, options), fireFlick(mascot, target, options).
export { Mascot } from './mascot.js';
export { MiniMascots } from './minis.js';
export { SoundBank } from './sounds.js';
export { FileDropLayer, FileDropSequence, GreetingSequence } from './scenes.js';
export { fireFlick, shootFire } from './flames.js';
