// The status page: fills the table from /monitor.json (at once and 10 s
// after each answer) and draws the message rate of the last hour.
(function () {
  var MONITOR_PERIOD_MS = 10000;
  var RATE_PERIOD_MS = 10000;

  function val(m, k) { return m[k] === undefined ? null : String(m[k]); }

  function fill(m) {
    var receiver = val(m, 'cfg_receiver');
    if (receiver) {
      $('#receiver').text(receiver + ' ' + (val(m, 'rx_connected') === '1' ? 'Connected' : 'disconnected'));
    } else {
      $('#receiver').text('Not configured, go to Settings');
    }
    if (val(m, 'zeltkey') !== null) {
      if (val(m, 'feed_status') === 'connected') {
        $('#link').text('Connected via ' + zelt.text(val(m, 'feed_current_mode')));
      } else {
        $('#link').text('Disconnected (' + zelt.text(val(m, 'feed_last_config_info')) + ')');
      }
    } else {
      $('#link').text('Not configured, go to Settings');
    }
    $('#radar').text(val(m, 'feed_alias') || 'N/A');
    $('#uploaded').text(val(m, 'feed_num_ac_tracked') || 'N/A');
    $('#tracked').text(val(m, 'd11_map_size') || 'N/A');
    $('#version').text('Version: ' + [val(m, 'build_os'), val(m, 'build_flavour'), val(m, 'build_arch'),
      val(m, 'build_version')].map(zelt.text).join('/'));
    $('#mlat').text(val(m, 'mlat-ok') || 'N/A');
    $('#updated').text('Updated: ' + new Date().toLocaleString());
  }

  function poll() {
    $.ajax({ url: '/monitor.json', dataType: 'json', cache: false })
      .done(fill)
      .always(function () { window.setTimeout(poll, MONITOR_PERIOD_MS); });
  }

  function drawRate(r) {
    var canvas = document.getElementById('rate');
    if (!canvas || !canvas.getContext) return;
    var g = canvas.getContext('2d');
    var w = canvas.width, h = canvas.height, left = 48, bottom = 18, top = 8;
    var counts = (r && r.counts) || [], interval = (r && r.interval) || 10;
    var slots = 3600 / interval;
    var max = 0.4;
    for (var i = 0; i < counts.length; i++) max = Math.max(max, counts[i] / interval);
    var scale = Math.pow(10, Math.floor(Math.log(max) / Math.LN10));
    max = Math.ceil(max / scale) * scale;
    g.clearRect(0, 0, w, h);
    g.fillStyle = '#fff';
    g.fillRect(0, 0, w, h);
    g.strokeStyle = '#ddd';
    g.fillStyle = '#666';
    g.font = '11px Verdana, sans-serif';
    for (var k = 0; k <= 4; k++) {
      var y = top + (h - top - bottom) * (1 - k / 4);
      g.beginPath(); g.moveTo(left, y); g.lineTo(w, y); g.stroke();
      var label = max * k / 4;
      g.fillText(max < 10 ? label.toFixed(1) : String(Math.round(label)), 2, y + 4);
    }
    for (var m = 0; m <= 6; m++) {
      var x = left + (w - left) * m / 6;
      g.fillText(m === 6 ? 'now' : '-' + (60 - m * 10) + ' min', Math.min(x - 14, w - 40), h - 4);
    }
    g.fillStyle = '#2a7ab0';
    var bw = (w - left) / slots;
    var first = slots - counts.length;
    for (var j = 0; j < counts.length; j++) {
      var bh = (h - top - bottom) * (counts[j] / interval) / max;
      g.fillRect(left + (first + j) * bw, h - bottom - bh, Math.max(1, bw - 0.5), bh);
    }
    canvas.setAttribute('data-intervals', String(counts.length));
    var last = counts.length ? (counts[counts.length - 1] / interval).toFixed(1) : 'n/a';
    $('#rate-note').text(counts.length ? 'Last ' + interval + ' s: ' + last + ' messages per second'
      : 'Collecting...');
  }

  function pollRate() {
    $.ajax({ url: '/rate.json', dataType: 'json', cache: false })
      .done(drawRate)
      .always(function () { window.setTimeout(pollRate, RATE_PERIOD_MS); });
  }

  $(function () {
    poll();
    pollRate();
    zelt.loadConfig(function (c) {
      $('#open-warning').prop('hidden', c.open_to_network !== 1);
      if (!zelt.validToken(c.token)) return;
      $('#go-restart').attr('href', zelt.withToken('/restart.html', c.token));
      $('#go-shutdown').attr('href', zelt.withToken('/shutdown.html', c.token));
    });
  });
})();
