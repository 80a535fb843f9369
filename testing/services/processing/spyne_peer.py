"""An independent SOAP peer for the processing service contract, served by
spyne with lxml schema validation of every request.

usage: spyne_peer.py <schema namespace>
Listens on 127.0.0.1 (an ephemeral port), prints "PORT <n>" and serves
until stdin closes or the process is stopped.
"""
import logging
import sys
import threading
from wsgiref.simple_server import WSGIRequestHandler, make_server

from spyne import Application, ComplexModel, Double, Integer32, Mandatory, ServiceBase, Unicode, rpc
from spyne.protocol.soap import Soap11
from spyne.server.wsgi import WsgiApplication

NS = sys.argv[1]
M = Mandatory


class ServiceRequest(ComplexModel):
    __namespace__ = NS
    _type_info = [("licenseKey", M(Unicode)), ("apiVersion", M(Integer32))]


class ServiceResponse(ComplexModel):
    __namespace__ = NS
    _type_info = [("responseCode", M(Integer32)), ("responseTime", M(Integer32))]


class SubjectConfig(ComplexModel):
    __namespace__ = NS
    _type_info = [(n, M(Integer32)) if n != "subject" else (n, M(Unicode))
                  for n in ("subject", "dob", "inches", "pounds", "gender", "handed", "smoker")]


class ArmbandConfig(ComplexModel):
    __namespace__ = NS
    _type_info = [("serial", M(Unicode))] + [(n, M(Integer32)) for n in (
        "boardSeries", "major", "minor", "revision", "productCode", "batteryPercent", "memoryFree",
        "memoryTotal", "time", "referenceTime", "timezoneOffset", "capabilities")]


class ChannelCalibration(ComplexModel):
    __namespace__ = NS
    _type_info = [("channelName", M(Unicode)), ("input", M(Integer32)), ("output", M(Integer32))]


class DataSeries(ComplexModel):
    __namespace__ = NS
    _type_info = [(n, M(Integer32)) for n in ("start", "end", "period", "type", "size", "sessionNum")] + [
        ("values", Double(max_occurs="unbounded"))]


class FirmwareRequest(ServiceRequest):
    __namespace__ = NS
    _type_info = [(n, M(Integer32)) for n in ("requestId", "boardSeries", "major", "minor", "revision", "flags")]


class FirmwareResponse(ServiceResponse):
    __namespace__ = NS
    _type_info = [("requestId", M(Integer32)), ("boardSeries", Integer32), ("major", Integer32),
                  ("minor", Integer32), ("revision", Integer32), ("firmwareImage", Unicode)]


class ClearRequest(ServiceRequest):
    __namespace__ = NS
    _type_info = [("requestId", M(Integer32)), ("subjectConfig", SubjectConfig.customize(min_occurs=1)),
                  ("armbandConfig", ArmbandConfig.customize(min_occurs=1))]


class ClearResponse(ServiceResponse):
    __namespace__ = NS
    _type_info = [("requestId", M(Integer32))]


class DataRequest(ServiceRequest):
    __namespace__ = NS
    _type_info = [("requestId", M(Integer32)), ("subjectConfig", SubjectConfig.customize(min_occurs=1)),
                  ("armbandConfig", ArmbandConfig.customize(min_occurs=1)),
                  ("channelCalibration", ChannelCalibration.customize(max_occurs="unbounded")),
                  ("data", M(Unicode)), ("calculations", M(Integer32)), ("diagnostics", Unicode)]


class DataResponse(ServiceResponse):
    __namespace__ = NS
    _type_info = [("requestId", M(Integer32)), ("start", Integer32), ("end", Integer32),
                  ("sessionCount", Integer32), ("seriesCount", Integer32), ("calculations", M(Integer32)),
                  ("series", DataSeries.customize(max_occurs="unbounded"))]


class PingResponse(ServiceResponse):
    __namespace__ = NS


TIME = 1700000000


class APIService(ServiceBase):
    @rpc(DataRequest, _returns=DataResponse, _body_style="bare", _in_message_name="DataRequest",
         _out_message_name="DataResponse")
    def processData(ctx, req):
        ok = req.licenseKey == "0123456789ABCDEF0123456789ABCDEF" and req.apiVersion == 1
        cals = req.channelCalibration or []
        values = [float(c.input) for c in cals] + [1.5]
        return DataResponse(
            responseCode=0 if ok else 3, responseTime=TIME, requestId=req.requestId, start=TIME - 3600,
            end=TIME, sessionCount=1, seriesCount=1, calculations=req.calculations,
            series=[DataSeries(start=TIME - 3600, end=TIME, period=60, type=1, size=len(values),
                               sessionNum=0, values=values)])

    @rpc(FirmwareRequest, _returns=FirmwareResponse, _body_style="bare", _in_message_name="FirmwareRequest",
         _out_message_name="FirmwareResponse")
    def getFirmware(ctx, req):
        if req.flags == 1:
            return FirmwareResponse(responseCode=16, responseTime=TIME, requestId=req.requestId)
        return FirmwareResponse(responseCode=0, responseTime=TIME, requestId=req.requestId,
                                boardSeries=req.boardSeries, major=req.major, minor=req.minor + 1,
                                revision=0, firmwareImage="4B52312E3000")

    @rpc(ClearRequest, _returns=ClearResponse, _body_style="bare", _in_message_name="ClearRequest",
         _out_message_name="ClearResponse")
    def clearData(ctx, req):
        return ClearResponse(responseCode=0, responseTime=TIME, requestId=req.requestId)


SOAP11_ENV = "http://schemas.xmlsoap.org/soap/envelope/"


def ping_middleware(inner):
    """spyne cannot dispatch an empty Body, which is what ping sends: such a
    request (checked: SOAP 1.1 Envelope, empty Body, action urn:ping) is
    answered here with a PingResponse that spyne serialises."""
    from lxml import etree
    from spyne.util.xml import get_object_as_xml

    def app(environ, start_response):
        if environ.get("HTTP_SOAPACTION", "").strip('"') != "urn:ping":
            return inner(environ, start_response)
        length = int(environ.get("CONTENT_LENGTH") or 0)
        body = environ["wsgi.input"].read(length)
        parser = etree.XMLParser(resolve_entities=False, no_network=True)
        root = etree.fromstring(body, parser)
        bodies = root.findall("{%s}Body" % SOAP11_ENV)
        ok = root.tag == "{%s}Envelope" % SOAP11_ENV and len(bodies) == 1 and len(bodies[0]) == 0
        if not ok:
            start_response("500 Internal Server Error", [("Content-Type", "text/plain")])
            return [b"ping must have an empty SOAP 1.1 Body"]
        env = etree.Element("{%s}Envelope" % SOAP11_ENV)
        out_body = etree.SubElement(env, "{%s}Body" % SOAP11_ENV)
        out_body.append(get_object_as_xml(PingResponse(responseCode=0, responseTime=TIME), PingResponse))
        data = etree.tostring(env, xml_declaration=True, encoding="UTF-8")
        start_response("200 OK", [("Content-Type", "text/xml; charset=utf-8"), ("Content-Length", str(len(data)))])
        return [data]

    return app


class QuietHandler(WSGIRequestHandler):
    def log_message(self, *args):
        pass


def main():
    logging.basicConfig(level=logging.ERROR)
    app = Application([APIService], tns=NS, in_protocol=Soap11(validator="lxml"), out_protocol=Soap11())
    server = make_server("127.0.0.1", 0, ping_middleware(WsgiApplication(app)), handler_class=QuietHandler)
    print("PORT %d" % server.server_port, flush=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    sys.stdin.read()   # ends when the test closes the pipe
    server.shutdown()


if __name__ == "__main__":
    main()
