// libQuorvelCOM.so as clients reach it: registered into a temporary
// registry file, Mailer created by ProgID through libmacom.so, driven by
// name as a script does and through the function table by slot.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "client/tests/smtp_peers.h"
#include "platform/registry.h"
#include "quorvelcom.h"
#include "testsupport/child.h"
#include "testsupport/scripthost.h"
#include "testsupport/tempdir.h"

namespace {

std::string Str(const VARIANT& v) {
  char* s = sh_string(&v);
  std::string out = s ? s : "<none>";
  free(s);
  return out;
}

class MailerComTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before the library is loaded and registered, so that DllRegisterServer writes its
    // entries into the file in dir.
    setenv("MA_REGISTRY_FILE", dir.file("registry").c_str(), 1);
    lib_ = dlopen(MA_CLIENT_LIB, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib_, nullptr) << dlerror();
    auto reg = reinterpret_cast<HRESULT (*)()>(dlsym(lib_, "DllRegisterServer"));
    ASSERT_NE(reg, nullptr);
    ASSERT_EQ(reg(), S_OK);
  }
  void TearDown() override {
    Unload();
    unsetenv("MA_REGISTRY_FILE");
  }
  IDispatch* Create() {
    IDispatch* obj = nullptr;
    // A gtest ASSERT cannot stand in a function that returns a value, so a failure is only
    // recorded here and the tests assert on the pointer. The reference goes into owned_, so a test
    // must not release the object itself.
    EXPECT_EQ(sh_create("QuorvelCOM.Mailer", &obj), S_OK);
    if (obj) owned_.push_back(obj);
    return obj;
  }
  // Uses up its arguments: their VARIANTs are cleared after the call whatever its result, while
  // the returned VARIANT is the caller's to clear. lastError changes only on DISP_E_EXCEPTION and
  // otherwise keeps the text of an earlier failure.
  VARIANT Call(IDispatch* obj, const char* name, std::vector<VARIANT> args = {}, HRESULT expect = S_OK) {
    VARIANT r;
    EXCEPINFO e;
    HRESULT hr = sh_invoke(obj, name, 0, args.data(), static_cast<unsigned>(args.size()), &r, &e);
    EXPECT_EQ(hr, expect) << name;
    if (hr == DISP_E_EXCEPTION) {
      char* text = sh_exception_text(&e);
      lastError = text ? text : "";
      free(text);
    }
    for (auto& a : args) VariantClear(&a);
    return r;
  }
  std::string Text(IDispatch* obj, const char* name, std::vector<VARIANT> args = {}) {
    VARIANT r = Call(obj, name, std::move(args));
    std::string s = Str(r);
    VariantClear(&r);
    return s;
  }
  void Put(IDispatch* obj, const char* name, VARIANT v, HRESULT expect = S_OK) {
    EXPECT_EQ(sh_put(obj, name, &v), expect) << name;
    VariantClear(&v);
  }

  // Every object released and both loads of the library let go.
  void Unload() {
    // Objects go before dlclose because their function tables and Release code live in the
    // library. Emptying owned_ and nulling lib_ lets TearDown call this again after a test has
    // already unloaded.
    for (IDispatch* o : owned_) o->lpVtbl->Release(o);
    owned_.clear();
    if (lib_) dlclose(lib_);
    lib_ = nullptr;
    CoFreeUnusedLibraries();
  }

  testsupport::TempDir dir;
  std::string lastError;

 private:
  void* lib_ = nullptr;
  std::vector<IDispatch*> owned_;
};

TEST_F(MailerComTest, RegistersOneProgIDWithoutAliases) {
  const std::string clsid = platform::RegistryReadString("HKEY_CLASSES_ROOT\\QuorvelCOM.Mailer\\Clsid", "");
  EXPECT_EQ(clsid, "{AFE68543-8496-11D7-BE4E-00055DDED8D2}");
  EXPECT_EQ(platform::RegistryReadString("HKEY_CLASSES_ROOT\\CLSID\\" + clsid + "\\InprocServer32", "ThreadingModel"),
            "Free");
  EXPECT_EQ(platform::RegistryReadString("HKEY_CLASSES_ROOT\\PeltoCOM.Mailer\\Clsid", ""), "");
  EXPECT_EQ(platform::RegistryReadString(
                "HKEY_CLASSES_ROOT\\TypeLib\\{AFE68540-8496-11D7-BE4E-00055DDED8D2}\\1.0", ""),
            "Quorvel COM Library");
}

TEST_F(MailerComTest, DrivenByNameSendsToAServer) {
  smtptest::AioPeer peer;
  ASSERT_TRUE(peer.started()) << peer.log();
  IDispatch* m = Create();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(Text(m, "RemoteHost"), "localhost");
  EXPECT_EQ(Text(m, "Result"), "0");
  Put(m, "RemoteHost", sh_text(peer.host().c_str()));
  // The literal is split before the "e" because a hex escape takes in every hex digit that follows
  // it. The UTF-8 pairs C3 BC and C3 9F reach the server as the single bytes FC and DF.
  Put(m, "Subject", sh_text("Gr\xC3\xBC\xC3\x9F" "e"));
  Put(m, "FromAddress", sh_text("ann@example.org"));
  Put(m, "BodyText", sh_text(".one\r\ntwo"));
  // The property reads back the dot-stuffed text. The receiving side takes the extra dot off
  // again, so the stored message below holds ".one".
  EXPECT_EQ(Text(m, "BodyText"), "..one\r\ntwo");
  Put(m, "IsHTML", sh_bool(1));
  EXPECT_EQ(Text(m, "IsHTML"), "True");
  Put(m, "IsHTML", sh_bool(0));
  // With no charset set the label is us-ascii, although the encoded bytes FC and DF come from the
  // code page.
  EXPECT_EQ(Text(m, "EncodeHeader", {sh_text("Gr\xC3\xBC\xC3\x9F" "e")}), "=?us-ascii?Q?Gr=FC=DFe?=");
  Call(m, "AddRecipient", {sh_text("bob@example.org"), sh_text("Bob")});
  Call(m, "AddBcc", {sh_text("hidden@example.org"), sh_text("")});
  // The recipient list holds the Bcc address too. It feeds the envelope, while the stored headers
  // must not mention it.
  EXPECT_EQ(Text(m, "Recipients"), "<bob@example.org>;<hidden@example.org>;");
  EXPECT_EQ(Text(m, "SendMail"), "True");
  EXPECT_EQ(Text(m, "Result"), "1");
  EXPECT_EQ(Text(m, "Response"), "");
  const std::string stored = peer.message(1);
  EXPECT_NE(stored.find("Subject: Gr\xFC\xDF" "e\r\n"), std::string::npos) << "the code page's bytes";
  EXPECT_NE(stored.find("To: Bob <bob@example.org>\r\n"), std::string::npos);
  EXPECT_EQ(stored.find("hidden"), std::string::npos);
  EXPECT_NE(stored.find("\r\n\r\n.one\r\ntwo\r\n"), std::string::npos);
  // The envelope sender is empty although FromAddress was set: that property fills the From
  // header, and the envelope takes its sender from a separate field.
  EXPECT_EQ(peer.envelope(1), "<>\nbob@example.org\nhidden@example.org\nauth -\ntls no\n");

  // A refused value is an error result with a description; the object stays usable.
  Put(m, "Subject", sh_text("x\r\nBcc: e@example.org"), DISP_E_EXCEPTION);
  // A bare LF is no header fold, so the whole value is refused. The subject above fails as well,
  // since the character after its CR LF is neither blank nor tab.
  Call(m, "AddCustomHeader", {sh_text("X-A: 1\nX-B: 2")}, DISP_E_EXCEPTION);
  EXPECT_EQ(lastError, "The header holds a line break");
  Call(m, "Reset");
  EXPECT_EQ(Text(m, "Subject"), "");
  // Nothing is expected to listen on port 1 of the loopback address, which gives the result kept
  // for a failed connection, -2, with the reason in Response.
  Put(m, "RemoteHost", sh_text("127.0.0.1:1"));
  EXPECT_EQ(Text(m, "SendMail"), "False");
  EXPECT_EQ(Text(m, "Result"), "-2");
  EXPECT_EQ(Text(m, "Response"), "Could not connect to host 127.0.0.1:1");
}

// The session loop's thread, left waiting for the next session, ends when
// the library is unloaded: none is left behind in code that is gone.
TEST_F(MailerComTest, UnloadEndsTheWaitingSessionThreads) {
  // The baseline is taken before the peer and the first session exist. The peer lives in the inner
  // block so that its own threads are gone when the process is counted again.
  const size_t threads = testsupport::SettledThreads();
  {
    smtptest::AioPeer peer;
    ASSERT_TRUE(peer.started()) << peer.log();
    IDispatch* m = Create();
    ASSERT_NE(m, nullptr);
    Put(m, "RemoteHost", sh_text(peer.host().c_str()));
    Call(m, "AddRecipient", {sh_text("bob@example.org"), sh_text("")});
    EXPECT_EQ(Text(m, "SendMail"), "True");
    EXPECT_EQ(Text(m, "SendMail"), "True");
  }
  EXPECT_GT(testsupport::ProcessThreads(), threads) << "the session loop waits for the next message";
  Unload();
  // RTLD_NOLOAD gives a handle only if the library is still in memory, and that handle counts as
  // one more load, so it is closed before the assertion.
  void* still = dlopen(MA_CLIENT_LIB, RTLD_NOW | RTLD_NOLOAD);
  if (still) dlclose(still);
  ASSERT_EQ(still, nullptr) << "the library stayed loaded";
  EXPECT_EQ(testsupport::SettledThreads(threads), threads);
}

TEST_F(MailerComTest, DrivenBySlot) {
  IDispatch* d = Create();
  ASSERT_NE(d, nullptr);
  IMailer* m = nullptr;
  // QueryInterface adds a reference of its own, released at the end of the test; the one behind d
  // stays with the fixture.
  ASSERT_EQ(d->lpVtbl->QueryInterface(d, &IID_IMailer, reinterpret_cast<void**>(&m)), S_OK);
  BSTR v = sh_bstr("Report");
  EXPECT_EQ(m->lpVtbl->put_Subject(m, v), S_OK);
  SysFreeString(v);
  v = sh_bstr("u");
  EXPECT_EQ(m->lpVtbl->put_UserName(m, v), S_OK);
  SysFreeString(v);
  BSTR email = sh_bstr("a@x.test"), name = sh_bstr("");
  EXPECT_EQ(m->lpVtbl->AddReplyTo(m, email, name), S_OK);
  SysFreeString(email);
  SysFreeString(name);
  BSTR out = nullptr;
  EXPECT_EQ(m->lpVtbl->get_Recipients(m, &out), S_OK);
  // SysStringLen gives 0 for a null BSTR as well, so either form of an empty string passes.
  EXPECT_EQ(SysStringLen(out), 0u) << "a Reply-To entry is no recipient";
  SysFreeString(out);
  EXPECT_EQ(m->lpVtbl->Reset(m), S_OK);
  EXPECT_EQ(m->lpVtbl->get_Subject(m, &out), S_OK);
  EXPECT_EQ(SysStringLen(out), 0u);
  SysFreeString(out);
  EXPECT_EQ(m->lpVtbl->get_UserName(m, &out), S_OK);
  char* user = sh_bstr_utf8(out, nullptr);
  EXPECT_STREQ(user, "u") << "Reset keeps the user name";
  free(user);
  SysFreeString(out);
  // Starts at 7 so that reading 0 proves the getter wrote the value.
  int32_t result = 7;
  EXPECT_EQ(m->lpVtbl->get_Result(m, &result), S_OK);
  EXPECT_EQ(result, 0);
  VARIANT_BOOL html = VARIANT_TRUE;
  // Any nonzero input counts as true: 5 goes in and VARIANT_TRUE, which is -1, comes out.
  EXPECT_EQ(m->lpVtbl->put_IsHTML(m, 5), S_OK);
  EXPECT_EQ(m->lpVtbl->get_IsHTML(m, &html), S_OK);
  EXPECT_EQ(html, VARIANT_TRUE);
  v = sh_bstr("a\nb");
  // Through the function table a refused value is a plain E_INVALIDARG; the same refusal by name
  // arrives as DISP_E_EXCEPTION.
  EXPECT_EQ(m->lpVtbl->put_FromName(m, v), E_INVALIDARG);
  SysFreeString(v);
  m->lpVtbl->Release(m);
}

}  // namespace
