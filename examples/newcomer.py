#!/usr/bin/python3
"""A first session with the libraries, written from README.md and include/*.h.

Makes an installation in a temporary folder, administers it through
libapi.so (a domain, an account, a setting changed and read back, a login),
sends one message through QuorvelCOM.Mailer to an SMTP server of its own on
127.0.0.1 and checks that it arrived, then runs both installer helpers
(libsetupvars.so reads and writes a setting by name, libsetuprights.so
grants the service-logon right to the calling system account).

    newcomer.py <folder of the built libraries> <source tree>

e.g. newcomer.py build/release/lib . -- Exit status 0 when every step gave
the answer the headers promise; each step prints one line.
"""
import asyncio
import ctypes
import getpass
import os
import re
import shutil
import socket
import sys
import tempfile
import threading

from aiosmtpd.smtp import SMTP

INSTALL_KEY = r"HKEY_LOCAL_MACHINE\Software\Wrenhaven\Halvoric MailServer"
DOMAIN_RECORD = 1169  # bytes (include/api.h)
ACCOUNT_RECORD = 2848
FAILURES = []


def check(step, ok, detail=""):
    print(("ok    " if ok else "FAIL  ") + step + (": " + detail if detail else ""))
    if not ok:
        FAILURES.append(step)
    return ok


# ---- the installation (README.md, "Making an installation") ----

def make_installation(root, source):
    install = os.path.join(root, "install") + "/"
    os.makedirs(install + "config")
    open(install + "config/settings.cfg", "wb").close()
    os.makedirs(install + "api/pascal")
    shutil.copy(os.path.join(source, "data/api/pascal/propnames.pas"), install + "api/pascal/")
    registry = os.path.join(root, "registry")
    with open(registry, "w") as f:
        f.write(INSTALL_KEY + "\\InstallDir=" + install + "\n")
    os.environ["MA_REGISTRY_FILE"] = registry
    os.environ["MA_RUN_DIR"] = os.path.join(root, "run")
    os.makedirs(os.environ["MA_RUN_DIR"])
    return install


def property_numbers(install):
    """name -> number, from the constants file the README names."""
    text = open(install + "api/pascal/propnames.pas", encoding="cp1252").read()
    return {m[0]: int(m[1]) for m in re.findall(r"^\s*(\w+)\s*=\s*(\d+);", text, re.M)}


# ---- libapi.so: the flat exports (include/api.h) ----

def bind_api(libdir):
    api = ctypes.CDLL(os.path.join(libdir, "libapi.so"))
    i32, p, s = ctypes.c_int32, ctypes.c_void_p, ctypes.c_char_p
    signatures = {
        "Init": [s], "SaveConfig": [],
        "GetConfigSetting": [i32, p, i32], "SetConfigSetting": [i32, p, i32],
        "SetDomainDefaults": [p, i32, i32], "SetDomainSetting": [p, i32, i32, p, i32],
        "AddDomain": [s, p, i32], "GetDomainIndex": [s], "GetDomainCount": [],
        "SetUserDefaults": [p, i32, i32], "SetUserSetting": [p, i32, i32, p, i32],
        "GetUserSetting": [p, i32, i32, p, i32], "AddUser": [s, p, i32],
        "GetUserIndex": [s, s], "LoadUser": [s, i32, p, i32],
        "AuthenticateUser": [s, s, s, ctypes.POINTER(i32), p, i32],
    }
    for name, args in signatures.items():
        fn = getattr(api, name)
        fn.argtypes, fn.restype = args, i32
    api.Done.argtypes, api.Done.restype = [], None
    return api


def put_text(setter, record, number, text):
    value = text.encode("cp1252")
    return setter(record, len(record), number, value, len(value))


def before_init(api, root):
    """What api.h promises before Init: -5, and nothing written anywhere."""
    here = os.getcwd()
    os.chdir(root)
    try:
        saved = api.SaveConfig()
        check("SaveConfig before Init answers -5", saved == -5, "%d" % saved)
        check("... and writes nothing", not os.path.exists("settings.cfg") and
              not os.path.exists("domains.cfg"))
    finally:
        os.chdir(here)


def administer(api, install, names):
    check("Init(installation folder) answers 0", api.Init(install.encode()) == 0)
    # An empty settings.cfg leaves the mail, logs and temp folders relative
    # ("mail\\"), that is below the process's working folder: point them
    # into the installation first.
    for name in ("cfg_mail_folder", "cfg_logs_folder", "cfg_temp_folder"):
        folder = (install + name[4:-7]).encode()
        api.SetConfigSetting(names[name], folder, len(folder))
    mail = ctypes.create_string_buffer(256)
    n = api.GetConfigSetting(names["cfg_mail_folder"], mail, 256)
    check("cfg_mail_folder inside the installation", mail.raw[:n].startswith(install.encode()),
          repr(mail.raw[:max(n, 0)]))

    domain = ctypes.create_string_buffer(DOMAIN_RECORD)
    api.SetDomainDefaults(domain, DOMAIN_RECORD, 1)
    put_text(api.SetDomainSetting, domain, names["dom_description"], "newcomer's domain")
    added = api.AddDomain(b"example.test", domain, DOMAIN_RECORD)
    check("AddDomain(example.test)", added >= 0 and api.GetDomainIndex(b"example.test") == added,
          "index %d, %d domain(s)" % (added, api.GetDomainCount()))

    account = ctypes.create_string_buffer(ACCOUNT_RECORD)
    api.SetUserDefaults(account, ACCOUNT_RECORD, 1)
    put_text(api.SetUserSetting, account, names["u_alias_list"], "alice")
    put_text(api.SetUserSetting, account, names["u_full_name"], "Alice Example")
    put_text(api.SetUserSetting, account, names["u_password"], "Newcomer-Pass1")
    index = api.AddUser(b"example.test", account, ACCOUNT_RECORD)
    check("AddUser(alice)", index >= 0 and api.GetUserIndex(b"example.test", b"alice") == index,
          "index %d" % index)

    loaded = ctypes.create_string_buffer(ACCOUNT_RECORD)
    name = ctypes.create_string_buffer(256)
    got = -1
    if api.LoadUser(b"example.test", index, loaded, ACCOUNT_RECORD) >= 0:
        got = api.GetUserSetting(loaded, ACCOUNT_RECORD, names["u_full_name"], name, 256)
    check("LoadUser + GetUserSetting(u_full_name)", got >= 0 and name.raw[:got] == b"Alice Example",
          repr(name.raw[:max(got, 0)]))

    # A login by mailbox name (AddUser made it the first alias; setting 115 is off).
    where = ctypes.c_int32(-1)
    record = ctypes.create_string_buffer(ACCOUNT_RECORD)
    login = api.AuthenticateUser(b"alice", b"Newcomer-Pass1", b"127.0.0.1", ctypes.byref(where),
                                 record, ACCOUNT_RECORD)
    check("AuthenticateUser(alice)", login == ACCOUNT_RECORD and where.value == added,
          "%d, domain %d" % (login, where.value))

    port = names["cfg_smtp_port"]
    value = (2525).to_bytes(4, "little")
    check("SetConfigSetting(cfg_smtp_port, 2525)", api.SetConfigSetting(port, value, 4) >= 0)
    check("SaveConfig", api.SaveConfig() >= 0)
    read = ctypes.create_string_buffer(4)
    n = api.GetConfigSetting(port, read, 4)
    check("GetConfigSetting(cfg_smtp_port) reads 2525", n > 0 and
          int.from_bytes(read.raw[:n], "little") == 2525, "%d bytes" % n)
    check("settings.cfg written", os.path.getsize(install + "config/settings.cfg") > 0)


# ---- libQuorvelCOM.so: Mailer over its function table (include/quorvelcom.h) ----

class GUID(ctypes.Structure):
    _fields_ = [("Data1", ctypes.c_uint32), ("Data2", ctypes.c_uint16),
                ("Data3", ctypes.c_uint16), ("Data4", ctypes.c_uint8 * 8)]

    def __init__(self, text):
        h = text.replace("-", "")
        super().__init__(int(h[0:8], 16), int(h[8:12], 16), int(h[12:16], 16),
                         (ctypes.c_uint8 * 8)(*bytes.fromhex(h[16:32])))


CLSID_MAILER = GUID("AFE68543-8496-11D7-BE4E-00055DDED8D2")
IID_IMAILER = GUID("AFE68541-8496-11D7-BE4E-00055DDED8D2")
IID_ICLASSFACTORY = GUID("00000001-0000-0000-C000-000000000046")

# IMailer's table in slot order: IUnknown and IDispatch take 0-6.
MAILER_TABLE = ["QueryInterface", "AddRef", "Release", "GetTypeInfoCount", "GetTypeInfo",
                "GetIDsOfNames", "Invoke"]
for prop in ["RemoteHost", "FromAddress", "FromName", "BodyText", "Subject", "Recipients",
             "MailFrom", "ContentTransferEncoding", "Charset", "IsHTML"]:
    MAILER_TABLE += ["get_" + prop, "put_" + prop]
MAILER_TABLE += ["get_Result", "get_Response", "Reset", "get_Helo", "put_Helo", "AddRecipient",
                 "AddCc", "AddBcc", "SendMail"]
MAILER_SLOTS = {name: slot for slot, name in enumerate(MAILER_TABLE)}


class ComObject:
    """An object of the runtime: a pointer to a pointer to a table of functions."""

    def __init__(self, pointer):
        self.this = pointer

    def call(self, slot, *args):
        table = ctypes.cast(self.this, ctypes.POINTER(ctypes.POINTER(ctypes.c_void_p)))[0]
        fn = ctypes.CFUNCTYPE(ctypes.c_int32, ctypes.c_void_p, *[type(a) for a in args])(table[slot])
        return fn(self.this, *args)


class Bstr:
    def __init__(self, macom, text):
        self.macom = macom
        units = text.encode("utf-16-le")
        self.value = ctypes.c_void_p(macom.SysAllocStringLen(units, len(units) // 2))

    def __del__(self):
        self.macom.SysFreeString(self.value)


def bstr_text(macom, b):
    if not b:
        return ""
    n = macom.SysStringLen(b)
    return ctypes.string_at(b, n * 2).decode("utf-16-le")


def new_mailer(libdir):
    macom = ctypes.CDLL(os.path.join(libdir, "libmacom.so"))
    macom.SysAllocStringLen.argtypes, macom.SysAllocStringLen.restype = [ctypes.c_char_p, ctypes.c_uint32], ctypes.c_void_p
    macom.SysFreeString.argtypes = [ctypes.c_void_p]
    macom.SysStringLen.argtypes, macom.SysStringLen.restype = [ctypes.c_void_p], ctypes.c_uint32
    client = ctypes.CDLL(os.path.join(libdir, "libQuorvelCOM.so"))
    client.DllGetClassObject.argtypes = [ctypes.POINTER(GUID), ctypes.POINTER(GUID),
                                         ctypes.POINTER(ctypes.c_void_p)]
    client.DllGetClassObject.restype = ctypes.c_int32
    factory = ctypes.c_void_p()
    if client.DllGetClassObject(CLSID_MAILER, IID_ICLASSFACTORY, ctypes.byref(factory)) != 0:
        return macom, None
    mailer = ctypes.c_void_p()
    f = ComObject(factory)
    # IClassFactory: 3 CreateInstance(outer, iid, out), 2 Release.
    hr = f.call(3, ctypes.c_void_p(), ctypes.pointer(IID_IMAILER), ctypes.pointer(mailer))
    f.call(2)
    return macom, (ComObject(mailer) if hr == 0 else None)


class Sink:
    """An SMTP server on 127.0.0.1 at a port the system picks; keeps what it gets."""

    def __init__(self):
        self.messages = []
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        self.loop = asyncio.new_event_loop()
        started = threading.Event()
        threading.Thread(target=self._run, args=(started,), daemon=True).start()
        started.wait(10)

    async def handle_DATA(self, server, session, envelope):
        self.messages.append(envelope)
        return "250 OK"

    def _run(self, started):
        asyncio.set_event_loop(self.loop)
        self.server = self.loop.run_until_complete(
            self.loop.create_server(lambda: SMTP(self), sock=self.sock))
        started.set()
        self.loop.run_forever()

    def stop(self):
        def close():
            self.server.close()
            self.loop.stop()
        self.loop.call_soon_threadsafe(close)


def send_mail(libdir):
    macom, mailer = new_mailer(libdir)
    if not check("Mailer created from libQuorvelCOM.so", mailer is not None):
        return
    sink = Sink()
    keep = []

    def put(slot, text):
        b = Bstr(macom, text)
        keep.append(b)
        return mailer.call(MAILER_SLOTS[slot], b.value)

    put("put_RemoteHost", "127.0.0.1:%d" % sink.port)
    put("put_FromAddress", "alice@example.test")
    put("put_MailFrom", "alice@example.test")
    put("put_Subject", "hello from a newcomer")
    put("put_BodyText", "It arrived.\r\n")
    to, name = Bstr(macom, "bob@example.org"), Bstr(macom, "Bob")
    mailer.call(MAILER_SLOTS["AddRecipient"], to.value, name.value)
    sent = ctypes.c_int16(0)
    mailer.call(MAILER_SLOTS["SendMail"], ctypes.pointer(sent))
    result, response = ctypes.c_int32(0), ctypes.c_void_p()
    mailer.call(MAILER_SLOTS["get_Result"], ctypes.pointer(result))
    mailer.call(MAILER_SLOTS["get_Response"], ctypes.pointer(response))
    check("SendMail: Result 1", sent.value != 0 and result.value == 1,
          "Result %d, Response %r" % (result.value, bstr_text(macom, response.value)))
    macom.SysFreeString(response)
    mailer.call(MAILER_SLOTS["Release"])
    sink.stop()
    got = sink.messages[0] if sink.messages else None
    check("the message arrived", got is not None and got.mail_from == "alice@example.test" and
          got.rcpt_tos == ["bob@example.org"] and b"hello from a newcomer" in got.original_content)


# ---- the installer helpers (include/setupvars.h, include/setuprights.h) ----

class InstallerVariables(ctypes.Structure):
    _fields_ = [("hostData1", ctypes.c_size_t), ("hostData2", ctypes.c_size_t),
                ("maxCount", ctypes.c_uint32), ("nameWidth", ctypes.c_uint32),
                ("valueWidth", ctypes.c_uint32), ("count", ctypes.c_uint32),
                ("names", ctypes.c_void_p), ("values", ctypes.c_void_p)]


class VariableTable:
    WIDTH_NAME, WIDTH_VALUE, SLOTS = 64, 1024, 8

    def __init__(self, variables):
        self.names = ctypes.create_string_buffer(self.SLOTS * self.WIDTH_NAME)
        self.values = ctypes.create_string_buffer(self.SLOTS * self.WIDTH_VALUE)
        self.block = InstallerVariables(0, 0, self.SLOTS, self.WIDTH_NAME, self.WIDTH_VALUE, 0,
                                        ctypes.addressof(self.names), ctypes.addressof(self.values))
        for name, value in variables.items():
            self.set(name, value)

    def set(self, name, value):
        i = self.block.count
        ctypes.memmove(ctypes.addressof(self.names) + i * self.WIDTH_NAME, ("%" + name + "%").encode() + b"\0", len(name) + 3)
        ctypes.memmove(ctypes.addressof(self.values) + i * self.WIDTH_VALUE, value.encode() + b"\0", len(value) + 1)
        self.block.count += 1

    def get(self, name):
        for i in range(self.block.count):
            if ctypes.string_at(ctypes.addressof(self.names) + i * self.WIDTH_NAME) == ("%" + name + "%").encode():
                return ctypes.string_at(ctypes.addressof(self.values) + i * self.WIDTH_VALUE).decode("cp1252")
        return None


def run_installer_helpers(libdir, api, names):
    # The setting bridge reaches APIObject by its ProgID: libapi.so registers it.
    api.DllRegisterServer.restype = ctypes.c_int32
    check("DllRegisterServer of libapi.so", api.DllRegisterServer() == 0)
    bridge = ctypes.CDLL(os.path.join(libdir, "libsetupvars.so"))
    for fn in (bridge.GetZRXConfigSetting, bridge.SetZRXConfigSetting):
        fn.argtypes, fn.restype = [ctypes.POINTER(InstallerVariables)], ctypes.c_int32

    write = VariableTable({"M_ZRX_SETTING": "cfg_host_name", "M_ZRX_BUFFER": "mx.example.test"})
    done = bridge.SetZRXConfigSetting(ctypes.byref(write.block))
    check("SetZRXConfigSetting(cfg_host_name)", done == 1 and write.get("M_ERROR") == "0",
          "answer %d, M_ERROR %r" % (done, write.get("M_ERROR")))
    read = VariableTable({"M_ZRX_SETTING": "cfg_host_name"})
    done = bridge.GetZRXConfigSetting(ctypes.byref(read.block))
    check("GetZRXConfigSetting(cfg_host_name)", done == 1 and read.get("M_ERROR") == "0" and
          read.get("M_ZRX_BUFFER") == "mx.example.test", "M_ZRX_BUFFER %r" % read.get("M_ZRX_BUFFER"))

    rights = ctypes.CDLL(os.path.join(libdir, "libsetuprights.so"))
    rights.AddLogonAsService.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
    rights.AddLogonAsService.restype = ctypes.c_int32
    message = ctypes.create_string_buffer(256)
    user = getpass.getuser()
    granted = rights.AddLogonAsService(user.encode(), message)
    check("AddLogonAsService(%s)" % user, granted == 0 and message.value == b"",
          "answer %d %r" % (granted, message.value))


def main():
    if len(sys.argv) != 3:
        print(__doc__)
        return 2
    libdir, source = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    root = tempfile.mkdtemp(prefix="ma-newcomer-")
    try:
        install = make_installation(root, source)
        names = property_numbers(install)
        api = bind_api(libdir)
        before_init(api, root)
        administer(api, install, names)
        send_mail(libdir)
        run_installer_helpers(libdir, api, names)
        rights_store = install + "config/accountrights.dat"
        check("rights store written", os.path.exists(rights_store) and os.path.getsize(rights_store) > 0)
        api.Done()
    finally:
        shutil.rmtree(root, ignore_errors=True)
    print("%d step(s) failed" % len(FAILURES) if FAILURES else "every step as documented")
    return 1 if FAILURES else 0


if __name__ == "__main__":
    sys.exit(main())
