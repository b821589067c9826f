// The shutdown page: asks the station to terminate once.
(function () {
  function shutdown(token) {
    $('#confirm').hide();
    $('#waiting').show();
    $.ajax({ url: zelt.withToken('/shutdown.bin', token), cache: false });
  }

  $(function () {
    var token = zelt.queryParam('token');
    if (zelt.validToken(token)) { shutdown(token); return; }
    $('#confirm').show();
    $('#go').on('click', function () {
      zelt.loadConfig(function (c) { shutdown(c.token); });
    });
  });
})();
