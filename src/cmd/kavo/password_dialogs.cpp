// The password dialogs: small Windows Forms windows built by PowerShell scripts that the program
// carries as templates. A script answers on standard output with the password's UTF-8 bytes in
// Base64 and exit code 0, or exits with 1 when the user cancels.

#include <array>
#include <utility>

#include "base/encoding.h"
#include "base/text.h"
#include "client/panel_password.h"
#include "cmd/kavo/setpassword.h"
#include "os/shell.h"

namespace kavo::cmd {
namespace {

// The window, its heading (__TITLE__) and its description (__TEXT__); the client area is set by
// each dialog.
constexpr std::string_view kWindow = R"ps(Add-Type -AssemblyName System.Windows.Forms
Add-Type -AssemblyName System.Drawing
[System.Windows.Forms.Application]::EnableVisualStyles()
$form = New-Object System.Windows.Forms.Form
$form.Text = 'Solvane VPN'
$form.FormBorderStyle = [System.Windows.Forms.FormBorderStyle]::FixedDialog
$form.MaximizeBox = $false
$form.MinimizeBox = $false
$form.StartPosition = [System.Windows.Forms.FormStartPosition]::CenterScreen
$form.TopMost = $true
$form.ShowInTaskbar = $true
$form.AutoScaleMode = [System.Windows.Forms.AutoScaleMode]::Dpi
$form.Font = New-Object System.Drawing.Font('Segoe UI', 9)
function Add-Label($text, $x, $y, $w, $h) {
  $label = New-Object System.Windows.Forms.Label
  $label.Text = $text
  $label.Location = New-Object System.Drawing.Point($x, $y)
  $label.Size = New-Object System.Drawing.Size($w, $h)
  $form.Controls.Add($label)
  return $label
}
function Add-Field($x, $y) {
  $field = New-Object System.Windows.Forms.TextBox
  $field.UseSystemPasswordChar = $true
  $field.Location = New-Object System.Drawing.Point($x, $y)
  $field.Size = New-Object System.Drawing.Size(230, 24)
  $form.Controls.Add($field)
  return $field
}
function Add-Button($text, $result, $x, $y) {
  $button = New-Object System.Windows.Forms.Button
  $button.Text = $text
  $button.DialogResult = $result
  $button.Location = New-Object System.Drawing.Point($x, $y)
  $button.Size = New-Object System.Drawing.Size(90, 30)
  $form.Controls.Add($button)
  return $button
}
function Write-Answer($password) {
  [Console]::Out.Write([Convert]::ToBase64String([System.Text.Encoding]::UTF8.GetBytes($password)))
}
$heading = Add-Label __TITLE__ 20 16 380 22
$heading.Font = New-Object System.Drawing.Font('Segoe UI', 10, [System.Drawing.FontStyle]::Bold)
$null = Add-Label __TEXT__ 20 42 380 36
)ps";

// Buttons at height $buttonsY, Enter and Escape bound to them, and Show-Form, which shows the
// window with the first field focused. The form raises Shown only at its first showing, so the
// field is chosen again before each one: a dialog that reopens after a refused password starts
// in the first field too.
constexpr std::string_view kButtons =
    R"ps($ok = Add-Button 'Aceptar' ([System.Windows.Forms.DialogResult]::OK) 214 $buttonsY
$cancel = Add-Button 'Cancelar' ([System.Windows.Forms.DialogResult]::Cancel) 310 $buttonsY
$form.AcceptButton = $ok
$form.CancelButton = $cancel
$form.Add_Shown({ $form.Activate(); [void]$first.Focus() })
function Show-Form {
  $form.ActiveControl = $first
  return $form.ShowDialog()
}
)ps";

constexpr std::string_view kSecretFields = R"ps($form.ClientSize = New-Object System.Drawing.Size(420, 186)
$null = Add-Label 'Contraseña' 20 92 140 20
$first = Add-Field 170 89
$buttonsY = 136
)ps";

constexpr std::string_view kSecretLoop =
    R"ps(if ((Show-Form) -ne [System.Windows.Forms.DialogResult]::OK) { exit 1 }
if ($first.Text.Length -eq 0) { exit 1 }
Write-Answer $first.Text
exit 0
)ps";

constexpr std::string_view kPasswordFields = R"ps($form.ClientSize = New-Object System.Drawing.Size(420, 230)
$null = Add-Label 'Nueva contraseña' 20 92 140 20
$first = Add-Field 170 89
$null = Add-Label 'Repetir contraseña' 20 128 140 20
$second = Add-Field 170 125
$buttonsY = 180
)ps";

// Lengths count UTF-16 code units, as .NET strings do.
constexpr std::string_view kPasswordLoop = R"ps(while ($true) {
  if ((Show-Form) -ne [System.Windows.Forms.DialogResult]::OK) { exit 1 }
  if ($first.Text.Length -lt __MIN__) {
    $null = [System.Windows.Forms.MessageBox]::Show('La contraseña debe tener al menos __MIN__ caracteres.', 'Solvane VPN')
    continue
  }
  if ($first.Text -cne $second.Text) {
    $null = [System.Windows.Forms.MessageBox]::Show('Las contraseñas no coinciden.', 'Solvane VPN')
    $second.Text = ''
    continue
  }
  Write-Answer $first.Text
  exit 0
}
)ps";

using Fill = std::pair<std::string_view, std::string>;

// Replaces each placeholder in one pass: inserted text is never scanned again, so a heading that
// happens to contain "__TEXT__" stays as it is.
template <size_t N>
std::string fillTemplate(std::string_view tmpl, const std::array<Fill, N>& fills) {
  std::string out;
  size_t i = 0;
  while (i < tmpl.size()) {
    bool replaced = false;
    for (const auto& [placeholder, value] : fills) {
      if (tmpl.substr(i).starts_with(placeholder)) {
        out += value;
        i += placeholder.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) out += tmpl[i++];
  }
  return out;
}

std::string concat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) out += p;
  return out;
}

}  // namespace

std::string psLiteral(std::string_view s) {
  // PowerShell ends a single-quoted string at any of its four single quotes, the typographic ones
  // included, and reads each of them doubled as one.
  static constexpr std::string_view quotes[] = {"'", "\u2018", "\u2019", "\u201A", "\u201B"};
  std::string out = "'";
  size_t i = 0;
  while (i < s.size()) {
    bool isQuote = false;
    for (auto q : quotes) {
      if (s.substr(i).starts_with(q)) {
        out += std::string(q) + std::string(q);
        i += q.size();
        isQuote = true;
        break;
      }
    }
    if (!isQuote) out += s[i++];
  }
  return out + "'";
}

std::string secretDialogScript(std::string_view heading, std::string_view text) {
  const std::string tmpl = concat({kWindow, kSecretFields, kButtons, kSecretLoop});
  return fillTemplate(
      tmpl, std::array<Fill, 2>{{{"__TITLE__", psLiteral(heading)}, {"__TEXT__", psLiteral(text)}}});
}

std::string passwordDialogScript(std::string_view heading, std::string_view text) {
  const std::string tmpl = concat({kWindow, kPasswordFields, kButtons, kPasswordLoop});
  return fillTemplate(tmpl,
                      std::array<Fill, 3>{{{"__TITLE__", psLiteral(heading)},
                                           {"__TEXT__", psLiteral(text)},
                                           {"__MIN__", std::to_string(client::kPanelPasswordMinChars)}}});
}

Result<Answer> dialogAnswer(const Result<std::string>& run) {
  if (run) return decodePSPassword(*run);
  if (const auto* failure = errorAs<os::ProcessFailure>(run.error()); failure && failure->exitCode == 1)
    return Answer();
  return errorf("no se pudo mostrar la ventana de contraseña: {}", run.error());
}

Result<Answer> decodePSPassword(std::string_view output) {
  if (output.starts_with("\xEF\xBB\xBF")) output.remove_prefix(3);
  const std::string text = trim(output);
  if (text.empty()) return Answer();
  auto bytes = base64Decode(text);
  if (!bytes) return Error("respuesta inesperada de la ventana de contraseña");
  if (bytes->empty()) return Answer();
  return Answer(std::string(bytes->begin(), bytes->end()));
}

}  // namespace kavo::cmd
