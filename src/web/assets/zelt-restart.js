// The restart page: asks the station to restart once, then asks
// /monitor.json every second until the new process reports shutdown=no.
(function () {
  var POLL_MS = 1000;

  function waitForNewProcess() {
    $.ajax({ url: '/monitor.json', dataType: 'json', cache: false, timeout: 2000 })
      .done(function (m) {
        if (m && m.shutdown === 'no') { window.location.href = '/index.html'; return; }
        window.setTimeout(waitForNewProcess, POLL_MS);
      })
      .fail(function () { window.setTimeout(waitForNewProcess, POLL_MS); });
  }

  function restart(token) {
    $('#confirm').hide();
    $('#waiting').show();
    $.ajax({ url: zelt.withToken('/restart.bin', token), cache: false })
      .always(function () { window.setTimeout(waitForNewProcess, POLL_MS); });
  }

  $(function () {
    var token = zelt.queryParam('token');
    if (zelt.validToken(token)) { restart(token); return; }
    // Opened without the station's token (a bookmark, another site): ask first.
    $('#confirm').show();
    $('#go').on('click', function () {
      zelt.loadConfig(function (c) { restart(c.token); });
    });
  });
})();
