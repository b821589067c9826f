// The settings page: fills the form from /config.json and submits it to
// save.bin with the page token.
(function () {
  var TEXT_FIELDS = ['zeltkey', 'host', 'path', 'procargs', 'logpath', 'beast-out-port'];
  var SELECTS = ['receiver', 'baudrate', 'raw', 'beast-out', 'mpx', 'bs', 'logmode', 'windowmode', 'mlat'];
  // What the station uses when the file has no value.
  var SELECT_DEFAULTS = { bs: 'no', raw: 'no', 'beast-out': 'no', mpx: 'no', mlat: 'no', logmode: '0', windowmode: '0' };
  var LIVE_MISSING = { raw: 'no', mpx: 'no', bs: 'no', mlat: 'no', baudrate: 'default', logmode: 'disabled' };

  function has(o, k) { return o && Object.prototype.hasOwnProperty.call(o, k); }

  function setSelect(name, value) {
    var sel = $('#f-' + name);
    var found = false;
    sel.find('option').each(function () { if (this.value === value) found = true; });
    if (!found && value !== '') {
      // A value the list does not offer stays selectable, so a save keeps it.
      sel.append($('<option>').attr('value', value).text(value));
    }
    sel.val(value);
  }

  function fill(c) {
    var file = c.file || {}, live = c.live || {};
    TEXT_FIELDS.forEach(function (k) { $('#f-' + k).val(has(file, k) ? String(file[k]) : ''); });
    SELECTS.forEach(function (k) {
      // Without a file value the form shows what the station uses now, so
      // a save of an untouched form changes nothing.
      var v = has(file, k) ? String(file[k]) : '';
      if (v === '' && has(live, k)) v = String(live[k]);
      if (v === '' && has(SELECT_DEFAULTS, k)) v = SELECT_DEFAULTS[k];
      setSelect(k, v);
    });
    TEXT_FIELDS.concat(SELECTS).forEach(function (k) {
      var v = has(live, k) ? String(live[k]) : '';
      $('#l-' + k).text(v !== '' ? v : (has(LIVE_MISSING, k) ? LIVE_MISSING[k] : 'n/a'));
    });
    if (c.os === 'Windows') $('#row-logpath').hide();
    var extra = $('#maintained').empty();
    var m = c.maintained || {};
    Object.keys(m).forEach(function (k) {
      if (k === 'version') return;
      extra.append($('<div>').text(k + ': ' + String(m[k])));
    });
    if (zelt.validToken(c.token)) $('#token').val(c.token);
    if (String(c.writable) === '1') {
      $('#buttons').show();
    } else {
      $('#readonly').show();
    }
    $('#restart').on('click', function () {
      window.location.href = zelt.withToken('/restart.html', c.token);
    });
  }

  $(function () {
    $('#cancel').on('click', function () { window.location.href = '/index.html'; });
    zelt.loadConfig(fill);
  });
})();
