"""The Radarcape-style MLAT set-up of the end-to-end tests: the real binary
(--system=rcd, --mlat=yes, --gps-time) reading a live Beast stream with GPS
timestamps from the generator and a TSIP GPS from fake_gps.py, with its
feed configuration (the "mlat" node, UDP) from the fake configuration
service and the fake MLAT server (which wants the even addresses).

    rig = RcdRig(work, "ALIAS", sim_args=[...], env={...})
    ... rig.station, rig.mlat, rig.gps ...
    status = rig.stop()

Standard library only; everything on 127.0.0.1."""

import os

import zfpeers
from fake_gps import FakeGps
from fake_mlat import FakeMlat
from fake_service import FakeConfigService, config_answer
from zfstation import Station

SIM = os.path.join(zfpeers.binary_dir(), "zeltsim")


class RcdRig:
    def __init__(self, work, alias, sim_args=(), env=None):
        """sim_args: more options of the generator; env: variables the
        station starts with."""
        self.mlat = FakeMlat({"want_even": True}).start()
        self.config = FakeConfigService([{"kind": "success", "body": config_answer(
            mlat={"enabled": "1", "server": "127.0.0.1", "server-port": str(self.mlat.port), "mode": "udp",
                  "alias": alias})}]).start()
        self.gps = FakeGps(lat=52.3, lon=4.76, alt=12.0, lag=2)
        self.sim, beast_port = zfpeers.start_listener(
            [SIM, "--beast-listen", "0", "--beast-timestamps", "gps"] + list(sim_args), os.path.join(work, "sim.err"))
        extra = {"ZELTAUTHIP": "127.0.0.1", "ZELTAUTHPORT": str(self.config.port)}
        extra.update(env or {})
        saved = {k: os.environ.get(k) for k in extra}
        os.environ.update(extra)
        try:
            self.station = Station(["--system=rcd", "--43=tcp://127.0.0.1:%d" % beast_port, "--mlat=yes",
                                    "--gps-time", "--gps-port=%d" % self.gps.port,
                                    "--mlat-server-port=%d" % self.mlat.port], work)
        finally:
            for k, v in saved.items():
                if v is None:
                    os.environ.pop(k, None)
                else:
                    os.environ[k] = v

    def stop(self):
        """Stops everything; the station's exit status."""
        status = self.station.stop()
        zfpeers.stop_process(self.sim)
        self.gps.stop()
        self.config.stop()
        self.mlat.stop()
        return status
