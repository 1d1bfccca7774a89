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
    // <tr> markup), and optionally built(tr, key) to finish a row once it exists.
    function RowWindow(options) {
        this.scroller = options.scroller;
        this.pad = options.pad;
        this.tbody = options.tbody;
        this.count = options.count;
        this.keyAt = options.keyAt;
        this.html = options.html;
        this.finish = options.built || function () {};
        this.rowHeight = options.rowHeight || 40;
        this.overscan = options.overscan || 8;
        this.built = new Map();
        this.top = this.scroller.scrollTop;
        // The window's height needs no layout; the scroller's is read once the page is laid out.
        this.view = window.innerHeight;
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

    // Before the first rows exist the scroller is only as tall as the header.
    RowWindow.prototype.viewHeight = function () {
        return Math.max(this.scroller.clientHeight, window.innerHeight);
    };

    RowWindow.prototype.range = function () {
        var total = this.count();
        var height = this.rowHeight;
        var first = Math.max(0, Math.floor(this.top / height) - this.overscan);
        var last = Math.min(total, Math.ceil((this.top + this.view) / height) + this.overscan);
        return { total: total, first: first, last: Math.max(first, last) };
    };

    RowWindow.prototype.update = function () {
        var range = this.range();
        var wanted = new Set();
        for (var position = range.first; position < range.last; position++) wanted.add(this.keyAt(position));
        var built = this.built;
        built.forEach(function (row, key) {
            if (!wanted.has(key)) {
                row.remove();
                built.delete(key);
            }
        });
        // The new rows are made from one piece of markup: one parse instead of one per row.
        var missing = [];
        for (position = range.first; position < range.last; position++) {
            if (!built.has(this.keyAt(position))) missing.push(this.keyAt(position));
        }
        var made = new Map();
        if (missing.length) {
            var template = document.createElement('template');
            template.innerHTML = '<table><tbody>' + missing.map(this.html).join('') + '</tbody></table>';
            var rows = Array.prototype.slice.call(template.content.querySelector('tbody').children);
            for (var i = 0; i < missing.length; i++) {
                made.set(missing[i], rows[i]);
                this.finish(rows[i], missing[i]);
            }
        }
        // Rows still built stay where they are (a focused field keeps its focus); new ones go around
        // them. Keys keep their relative order in every list, so a kept row is never out of place.
        var next = this.tbody.firstChild;
        for (position = range.first; position < range.last; position++) {
            var key = this.keyAt(position);
            var row = built.get(key);
            if (row) {
                next = row.nextSibling;
                continue;
            }
            row = made.get(key);
            built.set(key, row);
            this.tbody.insertBefore(row, next);
        }
        this.pad.style.paddingTop = range.first * this.rowHeight + 'px';
        this.pad.style.paddingBottom = (range.total - range.last) * this.rowHeight + 'px';
        // The row height is measured once, from the first rows built (and again after a resize), at
        // the next frame: the page is laid out for it then anyway, while a read here would lay out
        // the page while it is still being parsed.
        if (!this.measured && !this.measuring && range.last > range.first) {
            this.measuring = true;
            var self = this;
            requestAnimationFrame(function () { self.measure(); });
        }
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
    // the rows that are still in view kept as they are.
    RowWindow.prototype.refilter = function () {
        if (this.top !== 0) {
            this.top = 0;
            this.scroller.scrollTop = 0;
        }
        this.update();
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
