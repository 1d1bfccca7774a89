// Builds only the rows of a long table that are in view of its scroll container. The rows that are
// not built are stood in for by padding on an element around the table, so the scroll bar keeps the
// length of the whole list. A line-up of thousands of rows then costs the browser a few dozen rows of
// markup instead of seconds of layout. Rows are assumed to be of one height, measured from the rows
// built.
//
// Positions and sizes are read from the page only where the page is laid out anyway (a scroll or
// resize event, the first build): a read after a change makes the browser lay the page out at once,
// and a filter keystroke would pay for two or three layouts instead of the one at the next frame.
(function () {
    'use strict';

    // options: scroller (the element that scrolls), pad (the element around the table), tbody,
    // count() (rows in the list now), keyAt(position) (a row's stable key), html(key) (a row's
    // <tr> markup), and optionally built(tr, key) to finish a row once it exists, and refill(tr, key)
    // to make a built <tr> show another row exactly as html(key) would.
    //
    // With refill, the rows that leave the window are given to the rows that enter it: in place where
    // a new row takes the position of a leaving one (nothing in the table moves, so the browser lays
    // out changed values instead of new rows), otherwise from rows kept aside, and markup is parsed
    // only for the rest. A row holding the focus is never given away.
    function RowWindow(options) {
        this.scroller = options.scroller;
        this.pad = options.pad;
        this.tbody = options.tbody;
        this.count = options.count;
        this.keyAt = options.keyAt;
        this.html = options.html;
        this.finish = options.built || function () {};
        this.refill = options.refill || null;
        this.spare = [];  // detached rows for refill, at most one window's worth
        this.widest = 0;
        this.rowHeight = options.rowHeight || 40;
        this.overscan = options.overscan || 8;
        this.built = new Map();
        this.top = this.scroller.scrollTop;
        // The window's height and the scroller's max-height need no layout; the scroller's own
        // height is read once the page is laid out.
        var limit = parseFloat(getComputedStyle(this.scroller).maxHeight);
        this.view = limit > 0 ? Math.min(window.innerHeight, limit) : window.innerHeight;
        this.measured = false;
        this.measuring = false;
        var self = this;
        this.scroller.addEventListener('scroll', function () {
            self.top = self.scroller.scrollTop;
            self.update();
        }, { passive: true });
        window.addEventListener('resize', function () {
            self.view = self.viewHeight();
            self.top = self.scroller.scrollTop;
            self.measured = false;  // rows may wrap differently at another width
            self.update();
        });
    }

    // Before the first rows exist the scroller is only as tall as the header, and a short list
    // leaves it short, so its own height says little; a scroller no taller than its max-height
    // shows no more rows than that, whatever the length of the list.
    RowWindow.prototype.viewHeight = function () {
        var height = Math.max(this.scroller.clientHeight, window.innerHeight);
        var limit = parseFloat(getComputedStyle(this.scroller).maxHeight);
        return limit > 0 ? Math.min(height, limit) : height;
    };

    RowWindow.prototype.range = function (overscan) {
        var total = this.count();
        var height = this.rowHeight;
        var first = Math.max(0, Math.floor(this.top / height) - overscan);
        var last = Math.min(total, Math.ceil((this.top + this.view) / height) + overscan);
        return { total: total, first: first, last: Math.max(first, last) };
    };

    // overscan: rows built beyond the view on either side (this.overscan when not given).
    RowWindow.prototype.update = function (overscan) {
        var range = this.range(overscan === undefined ? this.overscan : overscan);
        var keys = [];
        var wanted = new Set();
        for (var position = range.first; position < range.last; position++) {
            var key = this.keyAt(position);
            keys.push(key);
            wanted.add(key);
        }
        var built = this.built;
        var refill = this.refill;
        var focused = document.activeElement;
        var leaving = new Set();
        built.forEach(function (row, key) {
            if (wanted.has(key)) return;
            built.delete(key);
            if (refill && !(focused && row.contains(focused))) leaving.add(row);
            else row.remove();
        });
        // A new row whose place in the table is taken by a leaving row becomes that row. Keys keep
        // their relative order in every list, so walking the table along the keys finds those places.
        var missing = [];
        var i, row;
        if (leaving.size) {
            var at = this.tbody.firstChild;
            for (i = 0; i < keys.length; i++) {
                row = built.get(keys[i]);
                if (row) {
                    at = row.nextSibling;
                } else if (at && leaving.has(at)) {
                    leaving.delete(at);
                    this.give(at, keys[i]);
                    at = at.nextSibling;
                } else {
                    missing.push(keys[i]);
                }
            }
        } else {
            for (i = 0; i < keys.length; i++) {
                if (!built.has(keys[i])) missing.push(keys[i]);
            }
        }
        var spare = this.spare;
        leaving.forEach(function (row) {
            row.remove();
            spare.push(row);
        });
        var made = new Map();
        var parsed = [];
        for (i = 0; i < missing.length; i++) {
            if (spare.length) made.set(missing[i], this.give(spare.pop(), missing[i]));
            else parsed.push(missing[i]);
        }
        this.widest = Math.max(this.widest, keys.length);
        if (spare.length > this.widest) spare.length = this.widest;
        // The new rows are made from one piece of markup: one parse instead of one per row.
        if (parsed.length) {
            var template = document.createElement('template');
            template.innerHTML = '<table><tbody>' + parsed.map(this.html).join('') + '</tbody></table>';
            var rows = Array.prototype.slice.call(template.content.querySelector('tbody').children);
            for (i = 0; i < parsed.length; i++) {
                made.set(parsed[i], rows[i]);
                this.finish(rows[i], parsed[i]);
            }
        }
        // Rows still built stay where they are (a focused field keeps its focus); new ones go around
        // them. Keys keep their relative order in every list, so a kept row is never out of place.
        var next = this.tbody.firstChild;
        for (i = 0; i < keys.length; i++) {
            row = built.get(keys[i]);
            if (row) {
                next = row.nextSibling;
                continue;
            }
            row = made.get(keys[i]);
            built.set(keys[i], row);
            this.tbody.insertBefore(row, next);
        }
        // The pads are set only when they change; most keystrokes leave them as they are.
        var top = range.first * this.rowHeight + 'px';
        var bottom = (range.total - range.last) * this.rowHeight + 'px';
        if (top !== this.padTop) this.pad.style.paddingTop = this.padTop = top;
        if (bottom !== this.padBottom) this.pad.style.paddingBottom = this.padBottom = bottom;
        // The row height is measured once, from the first rows built (and again after a resize), at
        // the next frame: the page is laid out for it then anyway, while a read here would lay out
        // the page while it is still being parsed.
        if (!this.measured && !this.measuring && range.last > range.first) {
            this.measuring = true;
            var self = this;
            requestAnimationFrame(function () { self.measure(); });
        }
    };

    // Makes `row` show the row of `key` (in place when it is built already) and returns it.
    RowWindow.prototype.give = function (row, key) {
        this.refill(row, key);
        this.finish(row, key);
        if (row.parentNode) this.built.set(key, row);
        return row;
    };

    RowWindow.prototype.measure = function () {
        this.measuring = false;
        var count = this.built.size;
        if (this.measured || count === 0) return;
        this.measured = true;
        var height = this.tbody.offsetHeight / count;
        this.view = this.viewHeight();
        if (height > 0 && Math.abs(height - this.rowHeight) > 0.5) {
            this.rowHeight = height;
            this.update();
        }
    };

    // The list now holds other rows, in the same relative order (a filter): back to its top, with
    // the rows that are still in view kept as they are. Only the rows in view are built (and the row
    // or so that the table's header leaves of the view's height): each row built costs a keystroke
    // its style, layout and paint, and a scroll that follows builds the overscan as every scroll does.
    RowWindow.prototype.refilter = function () {
        if (this.top !== 0) {
            this.top = 0;
            this.scroller.scrollTop = 0;
        }
        this.update(0);
    };

    // Forgets every built row, for a list whose order or content changed as a whole.
    RowWindow.prototype.reset = function () {
        this.built.forEach(function (row) { row.remove(); });
        this.built.clear();
        this.update();
    };

    RowWindow.prototype.isBuilt = function (key) { return this.built.has(key); };
    RowWindow.prototype.rowFor = function (key) { return this.built.get(key) || null; };

    // Scrolls the list so that the row at `position` is built and in view; returns its <tr>.
    RowWindow.prototype.reveal = function (position) {
        // The position in pixels needs the real row height.
        if (!this.measured) this.measure();
        this.top = Math.max(0, position * this.rowHeight - this.scroller.clientHeight / 3);
        this.scroller.scrollTop = this.top;
        this.top = this.scroller.scrollTop;  // as far as the list reaches
        this.update();
        var row = this.rowFor(this.keyAt(position));
        if (row) row.scrollIntoView({ block: 'nearest' });
        return row;
    };

    // Text for markup built as a string.
    RowWindow.escape = function (text) {
        return String(text).replace(/[&<>"']/g, function (c) {
            return { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' }[c];
        });
    };

    window.HalvornRowWindow = RowWindow;
})();
