// The island's presence machine: which of "hidden", "petit", "home" and "intro" it is in, and the
// three one-shot timers that fold it. DOM-free; the timer functions can be replaced (tests).
// The controller shows "petit" as the mode "compact", and "home" and "intro" as "expanded".

const TIMERS = ['petitHide', 'homeCollapse', 'greetCollapse'];

export class IslandStateMachine {
  constructor({ setTimer = (fn, ms) => setTimeout(fn, ms), clearTimer = (id) => clearTimeout(id) } = {}) {
    this.state = 'hidden';
    this.onTransition = null;
    this.homeToPetitDelay = 15;
    this.petitToHiddenDelay = 60;
    this.greetAutoCollapseDelay = 0.6;
    this.greetHoverCollapseDelay = 10;
    this.pinned = false;
    this.held = false;
    this.timers = { petitHide: null, homeCollapse: null, greetCollapse: null };
    this.setTimer = setTimer;
    this.clearTimer = clearTimer;
  }

  pending(name) {
    return this.timers[name] !== null;
  }

  cancel(name) {
    if (this.timers[name] !== null) this.clearTimer(this.timers[name]);
    this.timers[name] = null;
  }

  cancelAll() {
    for (const name of TIMERS) this.cancel(name);
  }

  // (Re)starts a fold timer; when it fires it folds to `to` only if the state is still the one
  // that started it.
  schedule(name, seconds, to) {
    this.cancel(name);
    const from = this.state;
    const id = this.setTimer(() => {
      if (this.timers[name] !== id) return;
      this.timers[name] = null;
      if (this.state === from) this.go(to);
    }, seconds * 1000);
    this.timers[name] = id;
  }

  go(next) {
    const prev = this.state;
    if (prev === next) return;
    this.state = next;
    if (this.onTransition) this.onTransition(prev, next);
  }

  launch() {
    this.cancelAll();
    this.go('intro');
  }

  mouseEntered() {
    switch (this.state) {
      case 'hidden':
        this.cancelAll();
        this.go('petit');
        break;
      case 'petit':
        this.cancel('petitHide');
        break;
      case 'home':
        this.cancel('homeCollapse');
        break;
      case 'intro':
        this.schedule('greetCollapse', this.greetHoverCollapseDelay, 'petit');
        break;
      default:
    }
  }

  mouseLeft() {
    switch (this.state) {
      case 'petit':
        this.schedule('petitHide', this.petitToHiddenDelay, 'hidden');
        break;
      case 'home':
        if (!this.pinned && !this.held) this.schedule('homeCollapse', this.homeToPetitDelay, 'petit');
        break;
      case 'intro':
        this.cancel('greetCollapse');
        this.go('petit');
        break;
      default:
    }
  }

  click() {
    if (this.state !== 'petit') return;
    this.cancelAll();
    this.go('home');
  }

  greetComplete() {
    if (this.state === 'intro' && !this.pending('greetCollapse')) {
      this.schedule('greetCollapse', this.greetAutoCollapseDelay, 'petit');
    }
  }

  reveal() {
    if (this.state !== 'hidden') return;
    this.cancelAll();
    this.go('petit');
    this.schedule('petitHide', this.petitToHiddenDelay, 'hidden');
  }

  forceHome() {
    this.cancelAll();
    this.go('home');
  }

  forcePetit() {
    this.cancelAll();
    this.go('petit');
  }

  forceHidden() {
    this.cancelAll();
    this.go('hidden');
  }

  hold(flag) {
    this.held = !!flag;
    if (this.held) this.cancel('homeCollapse');
  }
}
