#!/usr/bin/python3
"""An independent SOAP peer for the partner contract (spyne, schema
validation on), on 127.0.0.1 at an ephemeral port. Prints the port on the
first line, then serves until killed.

usage: spyne_partner.py SERVICE_NAMESPACE DATA_CONTRACT_NAMESPACE
"""
import datetime
import logging
import sys
from collections import OrderedDict
from wsgiref.simple_server import WSGIRequestHandler, make_server

from spyne import Application, Array, Boolean, ComplexModel, DateTime, Double, ServiceBase, Unicode, rpc
from spyne.protocol.soap import Soap11
from spyne.server.wsgi import WsgiApplication

NS, DC = sys.argv[1], sys.argv[2]
logging.basicConfig(level=logging.CRITICAL)


def bf(name):
    return "_x003C_%s_x003E_k__BackingField" % name


def contract(name, fields):
    return ComplexModel.produce(DC, name, OrderedDict(fields))


def choice(*values):
    return Unicode(values=list(values))


Version = contract("Version", [(bf("Major"), Double), (bf("Minor"), Double), (bf("Revision"), Double)])
ArmbandConfig = contract("ArmbandConfig", [
    (bf("BatteryLifePercent"), Double), (bf("BoardSeries"), Double),
    (bf("Capabilities"), choice("None", "Display", "Diagnostics")), (bf("Diagnostics"), choice("None", "Halt")),
    (bf("FirmwareVersion"), Unicode), (bf("MemoryFreePercent"), Double), (bf("MemoryTotal"), Double),
    (bf("ReferenceTime"), DateTime), (bf("SerialNumber"), Unicode), (bf("TimeZoneOffset"), DateTime),
    (bf("Time"), DateTime), (bf("Version"), Version)])
SubjectConfig = contract("SubjectConfig", [
    ("_Id", Unicode), (bf("DateOfBirth"), DateTime), (bf("Gender"), choice("Unknown", "Male", "Female")),
    (bf("Handed"), choice("Unknown", "Right", "Left")), (bf("Height"), Double),
    (bf("Smoker"), choice("Unknown", "Nonsmoker", "Smoker")), (bf("Weight"), Double)])
UserInfo = contract("UserInfo", [
    (bf("ArmbandConfig"), ArmbandConfig), (bf("HasDisplay"), Boolean),
    (bf("LogLevel"), choice("Debug", "Informational", "Warning", "Critical", "Fatal")),
    (bf("SecurityToken"), Unicode), (bf("SubjectConfig"), SubjectConfig), (bf("UserName"), Unicode)])
LogEntry = contract("LogEntry", [
    (bf("ActivityId"), choice("Unknown")), (bf("EventDetail"), Unicode), (bf("EventId"), choice("Unknown")),
    (bf("Level"), choice("Debug", "Informational", "Warning", "Critical", "Fatal"))])
Associated = contract("Associated", [("IsAssociated", Boolean), ("UserName", Unicode)])
DataSession = contract("DataSession", [
    ("EndTime", DateTime), ("IsOffBody", Boolean), ("Minutes", Unicode), ("OffBodyEe", Double),
    ("OffBodyMets", Double), ("OffBodySleep", Boolean), ("StartTime", DateTime)])
ArrayOfDataSession = Array(DataSession).customize(type_name="ArrayOfDataSession", __namespace__=DC)
DataPackage = contract("DataPackage", [(bf("Sessions"), ArrayOfDataSession), (bf("StartTime"), DateTime)])

NOW = datetime.datetime(2021, 3, 4, 5, 6, 7, tzinfo=datetime.timezone.utc)


def user(name):
    u = UserInfo()
    setattr(u, bf("SecurityToken"), "spyne-token")
    setattr(u, bf("UserName"), name)
    setattr(u, bf("HasDisplay"), True)
    setattr(u, bf("LogLevel"), "Warning")
    s = SubjectConfig()
    setattr(s, bf("Weight"), 71.5)
    setattr(s, bf("Gender"), "Male")
    setattr(u, bf("SubjectConfig"), s)
    return u


class IMovelynService(ServiceBase):
    @rpc(Unicode, Unicode, _returns=UserInfo)
    def Login(ctx, a_Username, a_Password):
        return user(a_Username)

    @rpc(Unicode, _returns=UserInfo)
    def GetUserInfo(ctx, a_SecurityToken):
        return user("by-token")

    @rpc(Unicode, LogEntry)
    def Log(ctx, a_SecurityToken, a_LogEntry):
        return None

    @rpc(Unicode, Unicode, _returns=Associated)
    def IsAssociated(ctx, a_SecurityToken, a_SerialNumber):
        a = Associated()
        a.IsAssociated = a_SerialNumber == "SN-1"
        a.UserName = "member"
        return a

    @rpc(Unicode, Unicode, _returns=Boolean)
    def Associate(ctx, a_SecurityToken, a_SerialNumber):
        return True

    @rpc(Unicode, DataPackage, _returns=DateTime)
    def UploadData(ctx, a_SecurityToken, a_Result):
        sessions = getattr(a_Result, bf("Sessions")) or []
        if len(sessions) != 2 or sessions[1].Minutes != "AQAAAA==":
            raise ValueError("package not read")
        return NOW

    @rpc(Unicode)
    def Logout(ctx, a_SecurityToken):
        return None

    @rpc(_returns=DateTime)
    def GetServerTimeUTC(ctx):
        return NOW

    @rpc(Unicode, Double, _returns=Boolean)
    def ImportUserData(ctx, a_SecurityToken, uid):
        return uid == 2.5


class Quiet(WSGIRequestHandler):
    def log_message(self, *args):
        pass


app = Application([IMovelynService], tns=NS, name="MovelynService",
                  in_protocol=Soap11(validator="lxml"), out_protocol=Soap11())
server = make_server("127.0.0.1", 0, WsgiApplication(app), handler_class=Quiet)
print(server.server_port, flush=True)
server.serve_forever()
