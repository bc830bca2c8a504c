import { useEffect, useRef, useState } from "react";
import { BigButton } from "../controls/BigButton";
import { login_with_password } from "./account";
import "./login.css";

type Props = {
  username: string;
  setUsername(username: string): void;
  rememberMe: boolean;
  setRememberMe(remember: boolean): void;
  version: number;
  setToken(token: string): void;
};

export const EARLY_DEVELOPMENT_NOTICE =
  "PLEASE NOTE: By registering for, downloading, or logging into Quorvale, you acknowledge your understanding " +
  "that this game is in early development and not in Early Access, or other form indicative of the game being " +
  "in a ready-for-release state.";

// The password lives here only while the screen is shown. There is no form
// submission: Enter in a field does nothing, only the Login button signs in.
export function LoginScreen({ username, setUsername, rememberMe, setRememberMe, version, setToken }: Props) {
  const [password, setPassword] = useState("");
  const [loginError, setLoginError] = useState("");
  // A sign-in outlives the screen (its saves run on after MainScreen shows);
  // an error that comes after the screen has gone is dropped.
  const shown = useRef(true);
  useEffect(() => {
    shown.current = true;
    return () => {
      shown.current = false;
    };
  }, []);
  const showError = (text: string) => {
    if (shown.current) setLoginError(text);
  };

  return (
    <>
      <div className="container login-background">
        <div className="container login-dimmer" />
      </div>
      <div id="login-form">
        <label>Email</label>
        <input
          id="input-email"
          type="text"
          autoComplete="off"
          value={username}
          onChange={(event) => setUsername(event.target.value)}
        />
        <label className="login-field-label">Password</label>
        <input
          id="input-password"
          type="password"
          autoComplete="off"
          value={password}
          onChange={(event) => setPassword(event.target.value)}
        />
        <div className="login-remember" onClick={() => setRememberMe(!rememberMe)}>
          <input id="input-remember" type="checkbox" checked={rememberMe} readOnly tabIndex={-1} />
          <label>Remember Password</label>
        </div>
        <div className="info login-error" title={loginError}>
          {loginError || " "}
        </div>
        <div className="center login-button-row">
          <BigButton
            text="Login"
            onClick={() => void login_with_password(username, password, rememberMe, version, setToken, showError)}
          />
        </div>
        <div className="info login-notice">{EARLY_DEVELOPMENT_NOTICE}</div>
        <div className="info login-version">Launcher v{version}</div>
      </div>
    </>
  );
}
