// The tracked-aircraft page: lists /flights.json every 5 s and draws a radar
// scope around the station (range rings, one symbol per aircraft pointing
// along its track, with callsign and altitude). Nothing is fetched from
// anywhere but the station.
(function () {
  var PERIOD_MS = 5000;
  var NM_PER_DEGREE = 60;
  var RING_STEPS = [5, 10, 25, 50, 100, 150, 200];
  var RINGS = 4;
  var station = null;
  var flightPage = '';

  function num(v) { var n = parseFloat(v); return isFinite(n) ? n : null; }
  function hasPosition(lat, lon) {
    return lat !== null && lon !== null && Math.abs(lat) > 0.001 && Math.abs(lon) > 0.001;
  }

  function aircraftList(data) {
    var out = [];
    if (!data || typeof data !== 'object') return out;
    Object.keys(data).forEach(function (k) {
      var a = data[k];
      if (!a || typeof a.length !== 'number') return;
      out.push({
        addr: zelt.text(a[0]), lat: num(a[1]), lon: num(a[2]), track: num(a[3]),
        alt: zelt.text(a[4]), squawk: zelt.text(a[6]), callsign: $.trim(zelt.text(a[16]))
      });
    });
    return out;
  }

  function flightLink(callsign) {
    if (!flightPage || !/^https?:\/\//.test(flightPage)) return null;
    return flightPage.indexOf('%s') >= 0 ? flightPage.replace('%s', encodeURIComponent(callsign))
      : flightPage + encodeURIComponent(callsign);
  }

  function list(planes) {
    var pre = $('#list').empty();
    if (!planes.length) { pre.text('No aircraft'); return; }
    planes.forEach(function (p) {
      var line = $('<span>');
      line.append(document.createTextNode('ModeS: ' + p.addr + ' Callsign: '));
      var href = p.callsign ? flightLink(p.callsign) : null;
      if (p.callsign && href) {
        line.append($('<a>').attr('href', href).attr('rel', 'noreferrer').text(p.callsign));
      } else {
        line.append(document.createTextNode(p.callsign || 'N/A'));
      }
      var pos = hasPosition(p.lat, p.lon);
      line.append(document.createTextNode(' Lat: ' + (pos ? p.lat.toFixed(4) : 'N/A') +
        ' Long: ' + (pos ? p.lon.toFixed(4) : 'N/A') + ' Alt: ' + p.alt + 'ft' +
        ' SQW: ' + (p.squawk || 'N/A') + '\n'));
      pre.append(line);
    });
  }

  function drawScope(planes) {
    var canvas = document.getElementById('scope');
    if (!canvas || !canvas.getContext) return;
    var g = canvas.getContext('2d');
    var w = canvas.width, h = canvas.height, cx = w / 2, cy = h / 2, radius = Math.min(w, h) / 2 - 16;
    var placed = planes.filter(function (p) { return hasPosition(p.lat, p.lon); });
    var centre = station;
    if (!centre && placed.length) {
      var la = 0, lo = 0;
      placed.forEach(function (p) { la += p.lat; lo += p.lon; });
      centre = { lat: la / placed.length, lon: lo / placed.length };
    }
    g.fillStyle = '#0b1a0f';
    g.fillRect(0, 0, w, h);
    if (!centre) {
      $('#scope-note').text('No positions yet');
      canvas.setAttribute('data-drawn', '0');
      return;
    }
    var coslat = Math.cos(centre.lat * Math.PI / 180);
    function project(p) {
      return { x: (p.lon - centre.lon) * coslat * NM_PER_DEGREE, y: (p.lat - centre.lat) * NM_PER_DEGREE };
    }
    var far = 0;
    placed.forEach(function (p) { var q = project(p); far = Math.max(far, Math.sqrt(q.x * q.x + q.y * q.y)); });
    var step = RING_STEPS[RING_STEPS.length - 1];
    for (var i = 0; i < RING_STEPS.length; i++) {
      if (RING_STEPS[i] * RINGS >= far) { step = RING_STEPS[i]; break; }
    }
    var scale = radius / (step * RINGS);
    g.strokeStyle = '#2e6b3a';
    g.fillStyle = '#4f9d5d';
    g.font = '11px Verdana, sans-serif';
    g.lineWidth = 1;
    for (var r = 1; r <= RINGS; r++) {
      g.beginPath();
      g.arc(cx, cy, r * step * scale, 0, 2 * Math.PI);
      g.stroke();
      g.fillText(String(r * step) + ' NM', cx + 3, cy - r * step * scale + 12);
    }
    g.beginPath();
    g.moveTo(cx - radius, cy); g.lineTo(cx + radius, cy);
    g.moveTo(cx, cy - radius); g.lineTo(cx, cy + radius);
    g.stroke();
    g.fillText('N', cx - 4, 12);
    g.fillStyle = station ? '#e0e060' : '#888';
    g.fillRect(cx - 3, cy - 3, 6, 6);
    var drawn = 0;
    placed.forEach(function (p) {
      var q = project(p);
      var x = cx + q.x * scale, y = cy - q.y * scale;
      if (Math.abs(x - cx) > w / 2 || Math.abs(y - cy) > h / 2) return;
      var t = (p.track === null ? 0 : p.track) * Math.PI / 180;
      g.save();
      g.translate(x, y);
      g.rotate(t);
      g.beginPath();
      g.moveTo(0, -8); g.lineTo(5, 6); g.lineTo(0, 3); g.lineTo(-5, 6);
      g.closePath();
      g.fillStyle = '#7cf29a';
      g.fill();
      g.restore();
      g.fillStyle = '#cfe9d4';
      g.fillText((p.callsign || p.addr) + ' ' + p.alt, x + 8, y + 4);
      drawn++;
    });
    canvas.setAttribute('data-drawn', String(drawn));
    $('#scope-note').text((station ? 'Station' : 'Centre of the traffic (station position unknown)') +
      ', rings every ' + step + ' NM, ' + drawn + ' aircraft with a position');
  }

  function poll() {
    $.ajax({ url: '/flights.json', dataType: 'json', cache: false })
      .done(function (data) {
        var planes = aircraftList(data);
        list(planes);
        drawScope(planes);
        $('#updated').text('Updated: ' + new Date().toLocaleString());
      })
      .always(function () { window.setTimeout(poll, PERIOD_MS); });
  }

  $(function () {
    zelt.loadConfig(function (c) {
      if (c.station && isFinite(c.station.lat) && isFinite(c.station.lon)) {
        station = { lat: Number(c.station.lat), lon: Number(c.station.lon) };
      }
      flightPage = zelt.text(c.flight_page);
      poll();
    }, poll);
  });
})();
